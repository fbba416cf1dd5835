// What the Windows siblings share: text conversion between the program's
// UTF-8 and the system's UTF-16, and the system's own text for an error code.
// Only code that the Windows build alone compiles includes this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrelon::platform::win32 {

// Invalid input becomes U+FFFD rather than an error: these are paths and
// names for messages and system calls, never data that must round-trip.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The system's message for `code` without its line end, e.g.
// "The system cannot find the file specified."; "error N" when there is none.
// A module's own codes (WinHTTP's, say) are looked up in `messages` first.
std::string ErrorText(DWORD code, HMODULE messages = nullptr);

// The full path of a program of the system's own, in the system folder
// (System32), e.g. "schtasks.exe". Never looked up on PATH: a folder there
// that another user can write must not stand in for it. Empty when the
// system folder cannot be had.
std::wstring SystemProgram(std::wstring_view file);

// Closes a handle when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kestrelon::platform::win32
