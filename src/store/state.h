// state.json: the last connection that was fully established, offered again
// at the next start. Written after a connect or reload succeeds; never
// deleted by the client.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace kestrelon::store {

struct State {
  std::string Code;
  std::string ExitName;
  std::int64_t Version = 0;

  bool operator==(const State&) const = default;
};

std::string statePath(const std::string& dir);

// An unreadable file, text that is not JSON, or any member of the wrong type
// is an error and gives no record.
Result<State> loadState(const std::string& dir);
Status saveState(const std::string& dir, const State& state);

Result<State> decodeState(std::string_view text);
std::string encodeState(const State& state);

}  // namespace kestrelon::store
