#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/digest.h"
#include "platform/random.h"

namespace kestrelon::platform {

std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return HexLower(buf.data(), buf.size());
}

}  // namespace kestrelon::platform
