// Reading the kernel's /proc files, for the POSIX siblings that look at
// processes and sockets there. Such a file gives no size and may change
// while it is read, so it is read to its end, up to `most` bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

namespace kestrelon::platform {

// The file's text; "" when it cannot be opened (the process or the table
// is gone).
inline std::string ReadProcText(const std::string& path,
                                std::size_t most = std::numeric_limits<std::size_t>::max()) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  while (out.size() < most) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kestrelon::platform
