// Nothing to apply here: see the header.
#include "platform/leak_filters.h"

namespace kestrelon::platform {

LeakFilters::~LeakFilters() = default;

Status LeakFilters::Apply(const std::vector<FilterRule>& /*rules*/, const std::string& /*engineProgram*/) {
  return Status::OK();
}

void LeakFilters::Remove() {}

std::vector<std::uint32_t> InterfaceIndexes(const std::vector<std::string>& /*names*/) { return {}; }

std::vector<IpPrefix> LocalSubnets(const std::vector<std::uint32_t>& /*except*/) { return {}; }

}  // namespace kestrelon::platform
