#include "store/state.h"

#include "base/json_read.h"
#include "base/stored_json.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrelon::store {

std::string statePath(const std::string& dir) { return platform::JoinPath(dir, "state.json"); }

Result<State> decodeState(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Status::Error("state.json: not valid JSON");
  State state;
  json::FieldReader r(*value);
  r.String("code", state.Code);
  r.String("exit_name", state.ExitName);
  r.Int64("version", state.Version);
  if (r.typeError()) return Status::Error("state.json: a member has the wrong type");
  return state;
}

Result<State> loadState(const std::string& dir) {
  auto text = platform::ReadFile(statePath(dir));
  if (!text.ok()) return text.status();
  return decodeState(*text);
}

std::string encodeState(const State& s) {
  return json::StoredObjectWriter()
      .String("code", s.Code)
      .String("exit_name", s.ExitName)
      .Int64("version", s.Version)
      .Finish();
}

Status saveState(const std::string& dir, const State& state) {
  if (Status s = platform::MakeDirs(dir); !s.ok()) return s;
  return platform::WriteFileAtomic(statePath(dir), encodeState(state), 0600);
}

}  // namespace kestrelon::store
