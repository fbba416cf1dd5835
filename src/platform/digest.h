// SHA-256 (FIPS 180-4) through the platform's crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelon::platform {

std::array<std::uint8_t, 32> Sha256(std::string_view data);

// Lower-case hexadecimal, high half of each byte first.
std::string HexLower(const std::uint8_t* data, std::size_t size);

}  // namespace kestrelon::platform
