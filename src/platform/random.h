// Secrets come from the operating system's random source.
#pragma once

#include <string>

namespace kestrelon::platform {

// `bytes` random bytes from the OS (getrandom / BCryptGenRandom) as lower-case
// hexadecimal. Aborts the process if the OS cannot supply them: a predictable
// secret is worse than none.
std::string RandomHex(std::size_t bytes);

}  // namespace kestrelon::platform
