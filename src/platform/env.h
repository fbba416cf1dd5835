// The process environment, read as UTF-8.
#pragma once

#include <optional>
#include <string>

namespace kestrelon::platform {

// The variable's value; nullopt when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

// Whether the process has a standard error to write to. A windowed Windows
// program has none unless whoever started it redirected one.
bool HasStandardError();

}  // namespace kestrelon::platform
