// bcrypt.h needs the base types of windows.h first.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "platform/digest.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace {

// Opened once and kept: CNG providers are safe to share between threads.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return
        static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return h;
  }();
  return provider;
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  BCRYPT_ALG_HANDLE provider = Sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Every Windows this program runs on has SHA-256; a digest that silently
  // came out wrong would change the device's identity, so failing is louder.
  if (provider == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
  auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    const ULONG chunk = left > ULONG_MAX / 2 ? ULONG_MAX / 2 : static_cast<ULONG>(left);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, p, chunk, 0));
    p += chunk;
    left -= chunk;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return out;
}

}  // namespace kestrelon::platform
