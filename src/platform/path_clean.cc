#include "platform/path_clean.h"

namespace kestrelon::platform {

std::vector<std::string_view> CleanParts(std::string_view path, bool rooted, bool (*separator)(char)) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !separator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string_view>& parts, char separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += separator;
    out += parts[k];
  }
  return out;
}

}  // namespace kestrelon::platform
