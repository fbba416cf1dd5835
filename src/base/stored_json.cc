#include "base/stored_json.h"

#include "base/json_text.h"

namespace kestrelon::json {

void StoredObjectWriter::Key(std::string_view key) {
  out_ += empty_ ? "\n  " : ",\n  ";
  empty_ = false;
  AppendQuoted(out_, key);
  out_ += ": ";
}

StoredObjectWriter& StoredObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

StoredObjectWriter& StoredObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendQuoted(out_, value);
  return *this;
}

StoredObjectWriter& StoredObjectWriter::Int64(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

std::string StoredObjectWriter::Finish() {
  out_ += empty_ ? "}" : "\n}";
  return std::move(out_);
}

}  // namespace kestrelon::json
