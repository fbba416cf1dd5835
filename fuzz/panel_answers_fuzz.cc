// What the panel sends: the redeem answer and the version body. Neither may
// crash the client, and a version that reads must be the integer written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/panel_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestrelon::panel::decodeRedeemResp(text);
  if (auto v = kestrelon::panel::parseVersion(text)) {
    auto again = kestrelon::panel::parseVersion(std::to_string(*v));
    if (!again || *again != *v) std::abort();
  }
  return 0;
}
