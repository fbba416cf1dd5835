// Children are started with CreateProcessW and watched through their process
// handle, which any number of threads may wait on and which keeps the process
// id from being reused while we hold it. Windows has no gentler way to end a
// child than TerminateProcess, so Terminate and Kill do the same.
#include "platform/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process_internal.h"
#include "platform/program_folder.h"
#include "platform/win32_windows.h"

namespace kestrelon::platform {

using win32::UniqueHandle;

namespace {

using Clock = std::chrono::steady_clock;

// The exit code a terminated child reports.
constexpr UINT kTerminatedCode = 1;

// A child given no class takes the client's when that is below normal: a
// client that the Task Scheduler started at its default priority would hand
// the engine a class that loses to every encoder thread of a live stream.
// Each child runs at least at normal, and at the client's own when a user
// raised it (a child of a raised parent is otherwise only normal).
DWORD ChildPriorityClass() {
  switch (::GetPriorityClass(::GetCurrentProcess())) {
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return ABOVE_NORMAL_PRIORITY_CLASS;
    case HIGH_PRIORITY_CLASS:
      return HIGH_PRIORITY_CLASS;
    default:
      // Realtime is not handed on: a busy engine would stall the system.
      return NORMAL_PRIORITY_CLASS;
  }
}

// Milliseconds for a wait: rounded up so a wait never ends early.
DWORD WaitTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare name is looked up in the folders of PATH only, in order, with
// ".exe" added when it has no extension. Unlike CreateProcess's own search,
// neither the current folder nor the program's folder comes first, so a
// program placed there cannot stand in for a system tool.
std::wstring SearchPath(const std::wstring& name) {
  const bool hasExt = [&] {
    auto dot = name.rfind(L'.');
    return dot != std::wstring::npos;
  }();
  const std::wstring path = win32::Wide(GetEnv("PATH").value_or(""));
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(L';', i);
    if (j == std::wstring::npos) j = path.size();
    std::wstring dir = path.substr(i, j - i);
    i = j + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (dir.empty()) continue;
    if (!IsSep(dir.back())) dir += L'\\';
    if (IsFile(dir + name)) return dir + name;
    if (!hasExt && IsFile(dir + name + L".exe")) return dir + name + L".exe";
  }
  return {};
}

// Quotes one argument so that the child's CommandLineToArgvW or C runtime
// gives it back unchanged: backslashes count only in front of a quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A NUL device handle the child may inherit.
UniqueHandle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Inheritable handles exist only inside this lock, so two launches never
// hand each other's handles to their children (some Windows versions and
// wine do not honour the handle list below).
std::mutex& LaunchMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string ExecutableName(std::string_view stem) { return std::string(stem) + ".exe"; }

// ---- OutputFile ----

Result<OutputFile> OutputFile::CreateTruncated(const std::string& path) {
  const std::wstring wpath = win32::Wide(path);
  auto failed = [&](DWORD err) { return Status::Error("open " + path + ": " + win32::ErrorText(err)); };
  // The reparse point itself is opened, never what it points to; a link is
  // deleted (the link, not its target) and a new file made in its place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueHandle h(::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 attempt == 0 ? OPEN_ALWAYS : CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return failed(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return failed(::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      h.reset();
      if (!::DeleteFileW(wpath.c_str())) return failed(::GetLastError());
      continue;
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status::Error("open " + path + ": not a regular file");
    }
    if (!::SetEndOfFile(h.get())) return failed(::GetLastError());
    return OutputFile(reinterpret_cast<std::intptr_t>(h.release()));
  }
  return failed(ERROR_CANT_ACCESS_FILE);
}

void OutputFile::Close() {
  std::intptr_t h = std::exchange(handle_, kNone);
  if (h != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

// ---- ExitStatus ----

Status ExitStatus::ToStatus() const {
  if (!error.empty()) return Status::Error(error);
  // Exit codes are unsigned on Windows (0xC0000005 and the like).
  if (code != 0) return Status::Error("exit status " + std::to_string(static_cast<std::uint32_t>(code)));
  return Status::OK();
}

// ---- Process ----

struct Process::State {
  State(HANDLE h, DWORD id) : process(h), pid(id) {}

  const UniqueHandle process;  // signalled once the child has ended
  const DWORD pid;
  std::mutex mu;
  bool ended = false;  // guarded by mu
  ExitStatus exit;     // guarded by mu; valid once ended
};

namespace {

// Called once the process handle is signalled.
ExitStatus Collect(Process::State& s) {
  std::lock_guard lock(s.mu);
  if (!s.ended) {
    DWORD code = 0;
    if (::GetExitCodeProcess(s.process.get(), &code)) {
      s.exit.code = static_cast<int>(code);
    } else {
      s.exit.error = "wait: " + win32::ErrorText(::GetLastError());
    }
    s.ended = true;
  }
  return s.exit;
}

void End(Process::State& s) {
  std::lock_guard lock(s.mu);
  // The handle keeps the id from being reused, so this never hits a stranger;
  // on a child that has ended it fails harmlessly.
  if (!s.ended) ::TerminateProcess(s.process.get(), kTerminatedCode);
}

}  // namespace

namespace process_internal {

std::int64_t Pid(const Process::State& s) { return s.pid; }

std::optional<ExitStatus> Wait(Process::State& s, std::optional<Clock::time_point> deadline,
                               const std::stop_token& stop) {
  {
    std::lock_guard lock(s.mu);
    if (s.ended) return s.exit;
  }
  // A stop request wakes the wait through an event.
  UniqueHandle wake;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake.valid()) return ExitStatus{.error = "wait: " + win32::ErrorText(::GetLastError())};
    HANDLE event = wake.get();
    onStop.emplace(stop, [event] { ::SetEvent(event); });
  }
  std::optional<ExitStatus> result;
  for (;;) {
    HANDLE handles[2] = {s.process.get(), wake.get()};
    const DWORD r = ::WaitForMultipleObjects(wake.valid() ? 2 : 1, handles, FALSE, WaitTimeout(deadline));
    if (r == WAIT_OBJECT_0) {
      result = Collect(s);
      break;
    }
    if (r == WAIT_OBJECT_0 + 1) break;  // stop requested
    if (r == WAIT_TIMEOUT) {
      if (!deadline || Clock::now() >= *deadline) break;
      continue;
    }
    result = ExitStatus{.error = "wait: " + win32::ErrorText(::GetLastError())};
    break;
  }
  onStop.reset();  // before the event it sets is closed
  return result;
}

}  // namespace process_internal

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;
Process::~Process() = default;

void Process::Terminate() const {
  if (state_) End(*state_);
}

void Process::Kill() const {
  if (state_) End(*state_);
}

// ---- launching ----

Result<Process> Launch(const LaunchOptions& options) {
  auto failed = [&](DWORD code) { return Status::Error("exec " + options.program + ": " + win32::ErrorText(code)); };

  // The checked program's handles keep its file and folders as they were
  // checked until the process exists.
  std::wstring program = win32::Wide(options.checked != nullptr ? options.checked->path() : options.program);
  if (program.empty()) return failed(ERROR_FILE_NOT_FOUND);
  if (options.searchPath && options.checked == nullptr && program.find_first_of(L"\\/:") == std::wstring::npos) {
    program = SearchPath(program);
    if (program.empty()) return failed(ERROR_FILE_NOT_FOUND);
  }

  std::wstring workingDir;
  if (!options.workingDir.empty()) {
    // Reported against the folder rather than the program.
    workingDir = win32::Wide(options.workingDir);
    const DWORD attrs = ::GetFileAttributesW(workingDir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return Status::Error("chdir " + options.workingDir + ": " + win32::ErrorText(::GetLastError()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Status::Error("chdir " + options.workingDir + ": " + win32::ErrorText(ERROR_DIRECTORY));
  }

  std::wstring commandLine;
  AppendQuoted(commandLine, win32::Wide(options.program));
  for (const auto& a : options.args) {
    commandLine += L' ';
    AppendQuoted(commandLine, win32::Wide(a));
  }
  if (commandLine.size() >= 32767) return failed(ERROR_FILENAME_EXCED_RANGE);

  std::lock_guard lock(LaunchMutex());

  UniqueHandle input;
  UniqueHandle feed;  // our end of the child's standard input
  if (options.input) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return Status::Error("pipe: " + win32::ErrorText(::GetLastError()));
    input.reset(readEnd);
    feed.reset(writeEnd);
    // Only the child's end is inherited; this process alone writes.
    if (!::SetHandleInformation(feed.get(), HANDLE_FLAG_INHERIT, 0))
      return Status::Error("pipe: " + win32::ErrorText(::GetLastError()));
  } else {
    input = OpenNul(GENERIC_READ);
    if (!input.valid()) return Status::Error("open NUL: " + win32::ErrorText(::GetLastError()));
  }
  UniqueHandle output;
  if (options.output != nullptr && options.output->IsOpen()) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(options.output->nativeHandle()),
                           ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return Status::Error("dup: " + win32::ErrorText(::GetLastError()));
    }
    output.reset(copy);
  } else {
    output = OpenNul(GENERIC_WRITE);
    if (!output.valid()) return Status::Error("open NUL: " + win32::ErrorText(::GetLastError()));
  }

  // Only these two handles reach the child.
  HANDLE inherited[2] = {input.get(), output.get()};
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return Status::Error("exec " + options.program + ": " + win32::ErrorText(::GetLastError()));
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } listGuard{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return Status::Error("exec " + options.program + ": " + win32::ErrorText(::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = output.get();
  si.StartupInfo.hStdError = output.get();
  si.lpAttributeList = list;
  const DWORD priority = ChildPriorityClass();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | priority;
  if (options.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo, &pi)) {
    return failed(::GetLastError());
  }
  // Wine ignores the creation flag; set the class again by the handle.
  ::SetPriorityClass(pi.hProcess, priority);
  ::CloseHandle(pi.hThread);
  Process process(std::make_unique<Process::State>(pi.hProcess, pi.dwProcessId));
  if (options.input) {
    // A pipe holds only so much: the rest goes as the child reads, on a
    // thread of its own that ends when the text is through or the child has
    // gone (the write then fails), so no caller waits on the child.
    input.reset();
    try {
      std::thread([feed = std::move(feed), text = *options.input]() mutable {
        for (std::size_t done = 0; done < text.size();) {
          DWORD wrote = 0;
          const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
          if (!::WriteFile(feed.get(), text.data() + done, chunk, &wrote, nullptr) || wrote == 0) break;
          done += wrote;
        }
      }).detach();
    } catch (const std::system_error& e) {
      // A child that never gets its whole input must not run on half of it.
      process.Kill();
      process.WaitForExit();
      return Status::Error(std::string("exec ") + options.program + ": " + e.what());
    }
  }
  return process;
}

// ---- leftover processes ----

namespace {

// The user a token runs as, copied out of its TOKEN_USER.
std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, info.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<BYTE> ProcessUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  return TokenUserSid(token.get());
}

// Which file a path names, whatever spells it: 8.3 short names, junctions,
// subst drives and hard links all reach the same volume and file index.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  // No access asked: only the attributes are read, and a running image,
  // which is open without write sharing, can still be opened so.
  UniqueHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::wstring ImagePath(HANDLE process) {
  std::wstring out(32768, L'\0');
  DWORD n = static_cast<DWORD>(out.size());
  if (!::QueryFullProcessImageNameW(process, 0, out.data(), &n)) return {};
  out.resize(n);
  return out;
}

}  // namespace

// Only processes that run this very file as this user are ours: another
// program's sing-box.exe, a service's or another session's is left alone,
// as on Linux. Each is ended through the handle we checked it on, so a
// reused process id can never redirect the kill; Windows has no gentler
// end than TerminateProcess, so there is no grace.
int KillLeftoverProcesses(const std::string& program, std::chrono::milliseconds /*grace*/,
                          std::chrono::milliseconds timeLimit) {
  const auto deadline = Clock::now() + timeLimit;
  const std::optional<FileId> engine = IdOf(win32::Wide(program));
  if (!engine) return 0;
  const std::vector<BYTE> self = ProcessUserSid(::GetCurrentProcess());
  if (self.empty()) return 0;

  std::vector<UniqueHandle> victims;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD selfPid = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // No narrowing by image name: a start through a short name or a hard
    // link of another name runs the same file. The user and the file decide.
    if (entry.th32ProcessID == selfPid) continue;
    UniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!h.valid()) continue;  // not ours to end
    if (ProcessUserSid(h.get()) != self || IdOf(ImagePath(h.get())) != engine) continue;
    if (::TerminateProcess(h.get(), kTerminatedCode)) victims.push_back(std::move(h));
  }

  for (std::size_t i = 0; i < victims.size();) {
    const std::size_t n = std::min<std::size_t>(victims.size() - i, MAXIMUM_WAIT_OBJECTS);
    std::vector<HANDLE> batch;
    for (std::size_t k = 0; k < n; ++k) batch.push_back(victims[i + k].get());
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(n), batch.data(), TRUE, WaitTimeout(deadline));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) break;
    i += n;
  }
  return static_cast<int>(victims.size());
}

}  // namespace kestrelon::platform
