// The lexical cleaning both platforms' paths share (paths_posix.cc,
// paths_windows.cc), and the joining written over it: only what parts a
// path and what stands before its first part differ.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::platform {

// The parts of `path` with "." and ".." folded as Plan 9 and Go do it:
// empty and "." parts go; ".." takes the part before it, and above the top
// it stays unless the path is rooted (nothing is above a root). The
// characters for which `separator` holds part the path.
std::vector<std::string_view> CleanParts(std::string_view path, bool rooted, bool (*separator)(char));

// The parts with `separator` between them.
std::string JoinParts(const std::vector<std::string_view>& parts, char separator);

// Each platform's own: a whole path cleaned (its volume and root as the
// platform reads them), and the separator that joins its parts.
std::string CleanPath(std::string_view path);
extern const char kPathSeparator;

}  // namespace kestrelon::platform
