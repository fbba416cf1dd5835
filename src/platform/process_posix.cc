// Children are started with posix_spawn, which reports a failed exec back to
// us, and watched through a pidfd: any number of threads can poll it, signals
// sent through it can never hit a recycled pid, and only the first wait that
// sees the end calls waitpid.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/proc_text_posix.h"
#include "platform/process_internal.h"
#include "platform/program_folder.h"

extern char** environ;

namespace kestrelon::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Direct system calls: glibc's <sys/pidfd.h> lacks C linkage for C++ callers.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return ::strerror_r(err, buf, sizeof buf);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Milliseconds for poll(): rounded up so a wait never ends early; -1 = no limit.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// What the leftover search reads of a process is small; a /proc file larger
// than this is cut short.
std::string ReadSmallFile(const std::string& path) { return ReadProcText(path, 64 * 1024); }

}  // namespace

std::string ExecutableName(std::string_view stem) { return std::string(stem); }

// ---- OutputFile ----

Result<OutputFile> OutputFile::CreateTruncated(const std::string& path) {
  // Non-blocking, so that a FIFO put there does not wait for a reader; the
  // file type is checked before anything is truncated.
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP) {
    // Someone replaced the log with a link; the link goes, not its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::Error("open " + path + ": " + ErrnoText(errno));
    fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
  }
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    int err = errno;
    ::close(fd);
    return Status::Error("open " + path + ": " + ErrnoText(err));
  }
  return OutputFile(fd);
}

void OutputFile::Close() {
  CloseFd(static_cast<int>(std::exchange(handle_, kNone)));
}

// ---- ExitStatus ----

Status ExitStatus::ToStatus() const {
  if (!error.empty()) return Status::Error(error);
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    return Status::Error("signal " + std::to_string(signal) + " (" + (name ? name : "unknown") + ")");
  }
  if (code != 0) return Status::Error("exit status " + std::to_string(code));
  return Status::OK();
}

// ---- Process ----

struct Process::State {
  State(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~State() { CloseFd(pidfd); }

  const pid_t pid;
  const int pidfd;  // readable once the child has ended
  std::mutex mu;
  bool reaped = false;  // guarded by mu; the pid may be reused once true
  ExitStatus exit;      // guarded by mu; valid once reaped
};

namespace {

// Called once the pidfd is readable, so waitpid returns at once.
ExitStatus Reap(Process::State& s) {
  std::lock_guard lock(s.mu);
  if (!s.reaped) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(s.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    ExitStatus e;
    if (r < 0) {
      // Somebody outside this handle reaped it (waitpid(-1) or SIGCHLD ignored).
      e.error = "wait: " + ErrnoText(errno);
    } else if (WIFEXITED(status)) {
      e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      e.signal = WTERMSIG(status);
    } else {
      e.error = "wait: unexpected status " + std::to_string(status);
    }
    s.exit = std::move(e);
    s.reaped = true;
  }
  return s.exit;
}

void Signal(Process::State& s, int sig) {
  std::lock_guard lock(s.mu);
  if (!s.reaped) PidfdSendSignal(s.pidfd, sig);
}

}  // namespace

namespace process_internal {

std::int64_t Pid(const Process::State& s) { return s.pid; }

std::optional<ExitStatus> Wait(Process::State& s, std::optional<Clock::time_point> deadline,
                               const std::stop_token& stop) {
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return s.exit;
  }
  // A stop request wakes the poll through an eventfd.
  int wake = -1;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake >= 0) {
      on_stop.emplace(stop, [wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      });
    }
  }
  std::optional<ExitStatus> result;
  for (;;) {
    pollfd fds[2] = {{s.pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    // Without an eventfd a stop request is noticed within a slice.
    if (stop.stop_possible() && wake < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
    int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ExitStatus{.error = "poll: " + ErrnoText(errno)};
      break;
    }
    if (fds[0].revents != 0) {
      result = Reap(s);
      break;
    }
    if (stop.stop_requested()) break;
    if (n == 0 && deadline && Clock::now() >= *deadline) break;
  }
  on_stop.reset();  // before the eventfd it writes to is closed
  CloseFd(wake);
  return result;
}

}  // namespace process_internal

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

Process::~Process() {
  if (!state_) return;
  // An ended child is reaped now so it does not linger as a zombie.
  pollfd fd{state_->pidfd, POLLIN, 0};
  if (::poll(&fd, 1, 0) == 1) Reap(*state_);
}

void Process::Terminate() const {
  if (state_) Signal(*state_, SIGTERM);
}

void Process::Kill() const {
  if (state_) Signal(*state_, SIGKILL);
}

// ---- launching ----

namespace {

// A memory file holding `text`, sealed against every change and read from
// its start: the child's copy of the descriptor reads exactly this text,
// whatever anyone else does meanwhile. Unlike a pipe, nobody has to feed it.
Result<int> SealedMemoryFile(const std::string& text, const std::string& name) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Status::Error("memfd_create: " + ErrnoText(errno));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      CloseFd(fd);
      return Status::Error("write input: " + ErrnoText(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    CloseFd(fd);
    return Status::Error("seal input: " + ErrnoText(e));
  }
  return fd;
}

}  // namespace

Result<Process> Launch(const LaunchOptions& options) {
  if (!options.workingDir.empty()) {
    // The child's chdir failure would otherwise be reported against the program.
    struct stat st;
    if (::stat(options.workingDir.c_str(), &st) != 0)
      return Status::Error("chdir " + options.workingDir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode))
      return Status::Error("chdir " + options.workingDir + ": " + ErrnoText(ENOTDIR));
  }

  int out = -1;
  int out_copy = -1;
  if (options.output != nullptr && options.output->IsOpen()) {
    out = static_cast<int>(options.output->nativeHandle());
    // A sink that sits on 0..2 would be clobbered by the redirections below.
    if (out < 3) {
      out_copy = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
      if (out_copy < 0) return Status::Error("dup: " + ErrnoText(errno));
      out = out_copy;
    }
  }

  int in = -1;
  if (options.input) {
    auto sealed = SealedMemoryFile(*options.input, options.inputName);
    if (!sealed.ok()) {
      CloseFd(out_copy);
      return sealed.status();
    }
    in = *sealed;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The checked program runs from the checked folder's descriptor, the one
  // after the standard three, which is all the child then keeps of it. Not
  // through the file's own: the process would then be named after the
  // descriptor's number. No one but root or the user may change an entry in
  // a checked folder.
  std::string exec_path = options.program;
  int exe_copy = -1;
  if (options.checked != nullptr) {
    exe_copy = ::fcntl(static_cast<int>(options.checked->folderHandle()), F_DUPFD_CLOEXEC, 10);
    if (exe_copy < 0) {
      const int e = errno;
      posix_spawn_file_actions_destroy(&actions);
      CloseFd(out_copy);
      CloseFd(in);
      return Status::Error("dup: " + ErrnoText(e));
    }
    posix_spawn_file_actions_adddup2(&actions, exe_copy, 3);
    exec_path = "/proc/self/fd/3/" + options.checked->fileName();
  }
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, exe_copy < 0 ? 3 : 4);
  if (!options.workingDir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

  // The child starts with no blocked signals and default handling, whatever
  // this process (or a sanitizer runtime) has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  const std::string& shown = options.checked != nullptr ? options.checked->path() : options.program;
  argv.push_back(const_cast<char*>(shown.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = options.searchPath && options.checked == nullptr
                ? ::posix_spawnp(&pid, exec_path.c_str(), &actions, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  CloseFd(out_copy);
  CloseFd(in);
  CloseFd(exe_copy);
  if (err != 0) return Status::Error("exec " + shown + ": " + ErrnoText(err));

  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Without a pidfd the child could not be waited for safely; do not leave it.
    int e = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Status::Error("pidfd_open: " + ErrnoText(e));
  }
  return Process(std::make_unique<Process::State>(pid, pidfd));
}

// ---- leftover processes ----

namespace {

// The real uid from /proc/<pid>/status; /proc/<pid> itself belongs to root
// when the program runs with file capabilities (as the engine does).
bool OwnedBy(const std::string& dir, uid_t uid) {
  std::string status = ReadSmallFile(dir + "/status");
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const char* p = status.c_str() + at + 5;
  char* end = nullptr;
  errno = 0;
  unsigned long real = std::strtoul(p, &end, 10);
  return end != p && errno == 0 && real == uid;
}

// A zombie has ended already; only its parent can remove it.
bool HasEnded(const std::string& dir) {
  std::string stat = ReadSmallFile(dir + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// Whether the process runs `program` (an absolute, resolved path): its
// executable link, else its argv[0] resolved. Never the bare file name: a
// name is shared by unrelated programs (another client's engine in another
// folder, a server the user runs). The link is unreadable for programs with
// file capabilities (as the engine has), so argv[0], which the launcher sets
// to the full path, matters.
bool RunsProgram(const std::string& dir, const std::string& program) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<std::size_t>(n));
    // An engine file replaced while its process ran is still that engine.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
    return exe == program;
  }
  std::string cmdline = ReadSmallFile(dir + "/cmdline");
  if (cmdline.empty() || cmdline[0] != '/') return false;
  char resolved[PATH_MAX];
  return ::realpath(cmdline.c_str(), resolved) != nullptr && program == resolved;
}

// Waits until every pidfd in `fds` has turned readable (its process ended;
// a zombie counts: whoever is its parent reaps it, we never do) or the
// deadline passes; returns those still running.
std::vector<pollfd> AwaitEnd(std::vector<pollfd> fds, Clock::time_point deadline) {
  while (!fds.empty()) {
    int n = ::poll(fds.data(), fds.size(), PollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
  }
  return fds;
}

}  // namespace

int KillLeftoverProcesses(const std::string& program, std::chrono::milliseconds grace,
                          std::chrono::milliseconds timeLimit) {
  const auto deadline = Clock::now() + timeLimit;
  char resolved[PATH_MAX];
  // No such file: nothing can be running it under that path.
  if (program.empty() || ::realpath(program.c_str(), resolved) == nullptr) return 0;
  const std::string path = resolved;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();
  std::vector<pollfd> victims;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    // The pidfd pins the identity we check: if this pid ends and is reused
    // while we look, the signal below goes nowhere instead of to a stranger.
    int pidfd = PidfdOpen(static_cast<pid_t>(pid));
    if (pidfd < 0) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    // Terminate first: an engine removes its routes on SIGTERM.
    if (OwnedBy(dir, uid) && !HasEnded(dir) && RunsProgram(dir, path) &&
        PidfdSendSignal(pidfd, SIGTERM) == 0) {
      victims.push_back({pidfd, POLLIN, 0});
    } else {
      ::close(pidfd);
    }
  }
  ::closedir(proc);

  std::vector<pollfd> stubborn = AwaitEnd(victims, std::min(deadline, Clock::now() + grace));
  for (const pollfd& p : stubborn) PidfdSendSignal(p.fd, SIGKILL);
  AwaitEnd(std::move(stubborn), deadline);
  for (auto& v : victims) ::close(v.fd);
  return static_cast<int>(victims.size());
}

}  // namespace kestrelon::platform
