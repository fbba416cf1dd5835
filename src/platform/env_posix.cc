#include <fcntl.h>

#include <cstdlib>

#include "platform/env.h"

namespace kestrelon::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  // getenv is safe to call concurrently as long as nobody calls setenv, and
  // the client never changes its own environment.
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool HasStandardError() { return ::fcntl(2, F_GETFD) != -1; }

}  // namespace kestrelon::platform
