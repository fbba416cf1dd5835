// bcrypt.h needs the base types of windows.h first.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/digest.h"
#include "platform/random.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ULONG chunk = bytes - got > ULONG_MAX / 2 ? ULONG_MAX / 2 : static_cast<ULONG>(bytes - got);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buf.data() + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    got += chunk;
  }
  return HexLower(buf.data(), buf.size());
}

}  // namespace kestrelon::platform
