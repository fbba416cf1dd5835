#include <cstdint>
#include <cstring>
#include <string>

#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {
namespace {

// The task's definition as schtasks reads it: UTF-16 with its byte-order
// mark, as the XML declaration says.
std::string Utf16File(const std::string& xml) {
  const std::wstring wide = win32::Wide(xml);
  std::string bytes("\xFF\xFE", 2);
  bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
  return bytes;
}

// The definition in a file of its own, held open for reading only while
// schtasks reads it. The task runs at the highest level, and the temporary
// folder is one every program of the user may write: once the file is
// reopened and its content checked, nobody can change, replace or delete it
// until it is closed (no write or delete sharing).
class TaskFile {
 public:
  Status Write(const std::string& bytes) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return Status::Error("schtasks: the temporary folder is unknown");
    path_ = std::wstring(folder, n) + L"kestrelon-task-" + win32::Wide(RandomHex(16)) + L".xml";
    {
      win32::UniqueHandle out(::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_TEMPORARY, nullptr));
      if (!out.valid()) return Failed("create");
      created_ = true;
      DWORD written = 0;
      if (!::WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
          written != bytes.size())
        return Failed("write");
    }
    held_.reset(::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held_.valid()) return Failed("reopen");
    std::string back(bytes.size() + 1, '\0');
    DWORD read = 0;
    if (!::ReadFile(held_.get(), back.data(), static_cast<DWORD>(back.size()), &read, nullptr) ||
        read != bytes.size() || std::memcmp(back.data(), bytes.data(), bytes.size()) != 0)
      return Status::Error("schtasks: the task's file was changed before it was read");
    return Status::OK();
  }

  std::string path() const { return win32::Utf8(path_); }

  ~TaskFile() {
    held_.reset();
    if (created_) ::DeleteFileW(path_.c_str());
  }

 private:
  Status Failed(const char* what) const {
    return Status::Error(std::string("schtasks: cannot ") + what + " the task's file: " +
                         win32::ErrorText(::GetLastError()));
  }

  std::wstring path_;
  bool created_ = false;
  win32::UniqueHandle held_;
};

}  // namespace

// The system's own schtasks, started hidden, its output discarded; only its
// exit code counts.
Status applyAutoStart(bool on, const std::string& exePath) {
  const std::string schtasks = win32::Utf8(win32::SystemProgram(L"schtasks.exe"));
  if (schtasks.empty()) return Status::Error("schtasks: the system folder is unknown");
  TaskFile file;
  if (on) {
    if (Status s = file.Write(Utf16File(LogonTaskXml(exePath))); !s.ok()) return s;
  }
  auto code = RunAndWait(schtasks, SchtasksArguments(on, on ? file.path() : std::string()));
  if (!code.ok()) return code.status();
  // Exit codes are unsigned on Windows (schtasks reports HRESULTs).
  if (*code != 0) return Status::Error("schtasks: exit status " + std::to_string(static_cast<std::uint32_t>(*code)));
  return Status::OK();
}

}  // namespace kestrelon::platform
