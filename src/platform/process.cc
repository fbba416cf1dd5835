// What every platform shares: the handles' moves and waits over each
// platform's own wait, and RunAndWait, built on Launch alone.
#include "platform/process.h"

#include <string>
#include <utility>

#include "platform/process_internal.h"

namespace kestrelon::platform {

// ---- OutputFile ----

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

OutputFile::~OutputFile() { Close(); }

// ---- Process ----

std::int64_t Process::Pid() const { return state_ ? process_internal::Pid(*state_) : 0; }

ExitStatus Process::WaitForExit() const {
  if (!state_) return ExitStatus{.error = "wait: no process"};
  return *process_internal::Wait(*state_, std::nullopt, {});
}

std::optional<ExitStatus> Process::WaitForExitWithTimeout(std::chrono::milliseconds timeout) const {
  if (!state_) return ExitStatus{.error = "wait: no process"};
  return process_internal::Wait(*state_, std::chrono::steady_clock::now() + timeout, {});
}

std::optional<ExitStatus> Process::WaitForExit(std::stop_token stop) const {
  if (!state_) return ExitStatus{.error = "wait: no process"};
  return process_internal::Wait(*state_, std::nullopt, stop);
}

// ---- running a program to its end ----

Result<int> RunAndWait(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> timeLimit) {
  LaunchOptions options;
  options.program = program;
  options.searchPath = true;
  options.args = args;
  auto process = Launch(options);
  if (!process.ok()) return process.status();
  ExitStatus exit;
  if (timeLimit) {
    auto r = process->WaitForExitWithTimeout(*timeLimit);
    if (!r) {
      process->Kill();
      process->WaitForExit();
      return Status::Error(program + ": no end within " + std::to_string(timeLimit->count()) + " ms");
    }
    exit = std::move(*r);
  } else {
    exit = process->WaitForExit();
  }
  if (!exit.error.empty() || exit.signal != 0) return Status::Error(program + ": " + exit.ToStatus().message());
  return exit.code;
}

}  // namespace kestrelon::platform
