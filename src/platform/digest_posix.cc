#include <openssl/sha.h>

#include "platform/digest.h"

namespace kestrelon::platform {

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

}  // namespace kestrelon::platform
