// The child program of the Windows tests. With a mode word first it does what
// the mode says; with anything else (it is then installed under the name
// schtasks.exe or taskkill.exe) it records how and from where it was started:
//
//   echo            a line to standard output, one to standard error, then
//                   everything standard input holds (nothing, for NUL)
//   args            its arguments, one JSON array of UTF-8 strings
//   startup         how it was started: window, console, standard handles
//   cwd             its working directory
//   handle N        whether the handle value N is open here as a signalled
//                   event (the one the test made), "open" or "closed"
//   sleep MS [N]    waits, then exits with N (0 without it)
//   exit N          exits with N
//   <other>         writes {"args": [...], "startup": {...}, "image": path}
//                   to the file named by KESTRELON_RECORD, exits with
//                   KESTRELON_RECORD_EXIT
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ArgsJson(const std::vector<std::wstring>& args, std::size_t from) {
  std::string out = "[";
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ",";
    out += Quote(Utf8(args[i]));
  }
  return out + "]";
}

const char* FileType(DWORD std) {
  HANDLE h = ::GetStdHandle(std);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

std::string StartupJson() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  std::string out = "{\"useShowWindow\":";
  out += (si.dwFlags & STARTF_USESHOWWINDOW) ? "true" : "false";
  out += ",\"showWindow\":" + std::to_string(si.wShowWindow);
  out += ",\"useStdHandles\":";
  out += (si.dwFlags & STARTF_USESTDHANDLES) ? "true" : "false";
  out += ",\"consoleWindow\":";
  out += ::GetConsoleWindow() != nullptr ? "true" : "false";
  out += ",\"stdin\":\"" + std::string(FileType(STD_INPUT_HANDLE)) + "\"";
  out += ",\"stdout\":\"" + std::string(FileType(STD_OUTPUT_HANDLE)) + "\"";
  out += ",\"stderr\":\"" + std::string(FileType(STD_ERROR_HANDLE)) + "\"}";
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  const std::wstring mode = args.size() > 1 ? args[1] : L"";

  if (mode == L"echo") {
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    std::fflush(stderr);
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fputs("end\n", stdout);
    return 0;
  }
  if (mode == L"args") {
    std::fputs(ArgsJson(args, 2).c_str(), stdout);
    return 0;
  }
  if (mode == L"startup") {
    std::fputs(StartupJson().c_str(), stdout);
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
    std::fputs(Utf8(std::wstring(buf, n)).c_str(), stdout);
    return 0;
  }
  if (mode == L"handle" && args.size() > 2) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(args[2].c_str(), nullptr, 10)));
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(h, &flags) && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    std::fputs(open ? "open" : "closed", stdout);
    return 0;
  }
  if (mode == L"sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(args[2].c_str(), nullptr, 10)));
    return args.size() > 3 ? static_cast<int>(std::wcstol(args[3].c_str(), nullptr, 10)) : 0;
  }
  if (mode == L"exit" && args.size() > 2) return static_cast<int>(std::wcstol(args[2].c_str(), nullptr, 10));

  const wchar_t* record = _wgetenv(L"KESTRELON_RECORD");
  if (record == nullptr) return 100;
  FILE* f = _wfopen(record, L"wb");
  if (f == nullptr) return 101;
  wchar_t image[MAX_PATH * 4];
  const DWORD imageLength = ::GetModuleFileNameW(nullptr, image, MAX_PATH * 4);
  const std::string text = "{\"args\":" + ArgsJson(args, 1) + ",\"startup\":" + StartupJson() +
                           ",\"image\":" + Quote(Utf8(std::wstring(image, imageLength))) + "}";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const wchar_t* code = _wgetenv(L"KESTRELON_RECORD_EXIT");
  return code != nullptr ? static_cast<int>(std::wcstol(code, nullptr, 10)) : 0;
}
