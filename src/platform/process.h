// Child processes: one launcher that every child of the client goes through,
// a handle that several threads may wait on at once, and the removal of
// leftover copies of a program.
//
// Every child starts with standard input from the null device (or a text
// given whole, LaunchOptions::input), standard
// output and error both to one file or discarded, every other descriptor
// closed, default signal handling, and (on Windows) no window. Ending a child
// has two strengths: Terminate asks it to go at once and lets it clean up (the
// engine removes its routes on SIGTERM); Kill cannot be refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kestrelon::platform {

class CheckedProgram;  // program_folder.h

// The file name under which a program is stored: the stem itself on POSIX,
// stem + ".exe" on Windows.
std::string ExecutableName(std::string_view stem);

// An open file that receives a child's output. Owned: closing or destroying
// it does not disturb a child that already has its own copy.
class OutputFile {
 public:
  // Opens `path` for reading and writing, created if absent (POSIX mode 0600,
  // also given to a file that was there) and truncated. A symbolic link (a
  // reparse point on Windows) at `path` is replaced by a new file, never
  // followed; anything else that is not a regular file is an error, found
  // without waiting on a FIFO. Errors read "open PATH: <system text>".
  static Result<OutputFile> CreateTruncated(const std::string& path);

  OutputFile() = default;  // no file
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool IsOpen() const { return handle_ != kNone; }
  void Close();
  // The descriptor (POSIX) or HANDLE (Windows); for the launcher.
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

struct LaunchOptions {
  // A path to the program, or with `searchPath` a bare name found on PATH.
  std::string program;
  // Set: the program is the file checked in the very folder checked,
  // whatever its path leads to by now (POSIX: run through the folder's
  // descriptor, so the process keeps the file's name; Windows: file and
  // folders held against change while the process is created). Only
  // borrowed for the launch.
  const CheckedProgram* checked = nullptr;
  bool searchPath = false;
  // The arguments after the program's own name (which is `program`).
  std::vector<std::string> args;
  // Empty: the caller's working directory.
  std::string workingDir;
  // Receives standard output and standard error; null: both are discarded.
  // Only borrowed for the launch.
  const OutputFile* output = nullptr;
  // Set: the child reads this text whole on its standard input, then its
  // end. Nothing outside this process can change it on the way: on Linux it
  // is a sealed memory file, on Windows a pipe that only this process writes.
  // Unset: standard input is the null device.
  std::optional<std::string> input;
  // What the system shows as the input's name where it names one (Linux:
  // /proc/<pid>/fd/0 reads "/memfd:<name> (deleted)").
  std::string inputName = "input";
  // The client's children never show a window or console (CREATE_NO_WINDOW
  // and SW_HIDE on Windows; nothing to do on POSIX).
  bool hideWindow = true;
  // The environment is always inherited.
};

// How a child ended.
struct ExitStatus {
  int code = -1;      // the exit code when it exited by itself, else -1
  int signal = 0;     // POSIX: the signal that ended it, else 0
  std::string error;  // set when the wait itself failed and the end is unknown

  bool success() const { return error.empty() && signal == 0 && code == 0; }
  // OK for exit code 0; otherwise an error naming the exit status
  // ("exit status 3"), the signal ("signal 9 (Killed)") or the wait failure.
  Status ToStatus() const;
};

// A launched child. Move-only; all const methods may be called from several
// threads at once (share the handle through a shared_ptr). The child is
// reaped exactly once, by whichever wait first sees its end; every other
// wait, however late, returns the same ExitStatus.
//
// Destroying the handle neither ends nor waits for the child. A child that
// has ended is reaped then; one that still runs is left alone, so wait for
// every child you start.
class Process {
 public:
  Process();  // no process
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The system's process id (for messages and tests), 0 when invalid.
  std::int64_t Pid() const;

  // Asks the child to end at once (SIGTERM; TerminateProcess on Windows).
  // Nothing happens once it has ended.
  void Terminate() const;
  // Ends the child forcibly (SIGKILL; TerminateProcess on Windows).
  void Kill() const;

  // Waits until the child has ended; returns at once if it already has.
  ExitStatus WaitForExit() const;
  // nullopt when the child still runs after `timeout`.
  std::optional<ExitStatus> WaitForExitWithTimeout(std::chrono::milliseconds timeout) const;
  // nullopt when `stop` was requested before the child ended.
  std::optional<ExitStatus> WaitForExit(std::stop_token stop) const;

  struct State;  // per-platform

 private:
  friend Result<Process> Launch(const LaunchOptions& options);
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a child as `options` say and returns as soon as it exists. A program
// that cannot be started (missing, not executable, bad working directory) is
// an error whose text is the system's, e.g.
// "exec /opt/x/sing-box: No such file or directory".
Result<Process> Launch(const LaunchOptions& options);

// Runs `program`, found on the search path, with `args`, output discarded and
// window hidden, and waits for it. Returns its exit code; an error when it
// cannot be started, is ended by a signal, or outlives `timeLimit` (it is
// then killed).
Result<int> RunAndWait(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

// Removes leftover copies of a program: ends every process of this user (not
// this process) that runs the program file `program`, asking first (SIGTERM;
// on Windows TerminateProcess, which forces at once) and forcing those still
// there after `grace`; waits at most `timeLimit` in all until they have
// ended. The executable must be that file (its resolved path on POSIX; on
// Windows its volume and file index, however either path is spelled), so a
// program of the same name in another folder is left alone. Returns how many were found. Never waits for (reaps)
// anyone, so handles of our own children keep their result.
int KillLeftoverProcesses(const std::string& program,
                          std::chrono::milliseconds grace = std::chrono::seconds(1),
                          std::chrono::milliseconds timeLimit = std::chrono::seconds(2));

}  // namespace kestrelon::platform
