// Errors are values: a Status carries the text a user will see, or nothing.
// No exception crosses a module boundary or the page bridge.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kestrelon {

class [[nodiscard]] Status {
 public:
  // The few kinds of failure a caller acts on differently; the text says
  // the rest, and no caller reads the text to tell them apart.
  enum class Code {
    kOk,
    kFailed,  // any failure nobody treats apart
    // The user turned down something the start needs (installing the
    // WebView2 runtime): their own choice, not a fault of the program.
    kDeclined,
  };

  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kFailed, std::move(message)); }
  static Status Declined(std::string message) { return Status(Code::kDeclined, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  explicit operator bool() const { return ok(); }
  Code code() const { return code_; }
  bool IsDeclined() const { return code_ == Code::kDeclined; }
  // The text shown to the user; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : status_(std::move(error)) {}  // NOLINT: must be an error

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace kestrelon
