// The form of the small files the client keeps (settings.json, state.json):
// one object, members in a fixed order, two-space indent, strings escaped as
// json::AppendQuoted does, no line break after the closing brace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelon::json {

class StoredObjectWriter {
 public:
  StoredObjectWriter& Bool(std::string_view key, bool value);
  StoredObjectWriter& String(std::string_view key, std::string_view value);
  StoredObjectWriter& Int64(std::string_view key, std::int64_t value);
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
  bool empty_ = true;
};

}  // namespace kestrelon::json
