#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/program_folder.h"

namespace kestrelon::platform {

namespace {

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// The program folder's own rule (and its files'): see CheckOnlyAdminsCanChange.
Status Judge(const std::string& path, const struct stat& st) {
  if (!OwnedByUs(st)) return Status::Error(path + " 属于用户 " + std::to_string(st.st_uid));
  if (st.st_mode & S_IWOTH) return Status::Error(path + " 可被所有用户改写");
  if (st.st_mode & S_IWGRP) return Status::Error(path + " 可被组 " + std::to_string(st.st_gid) + " 改写");
  return Status::OK();
}

// A folder above the program folder: others may write to it only where the
// sticky bit keeps them from renaming or removing `next`, which is not theirs.
Status JudgeAbove(const std::string& path, const struct stat& st, const struct stat& next) {
  if (st.st_mode & S_ISVTX && OwnedByUs(st) && OwnedByUs(next)) return Status::OK();
  return Judge(path, st);
}

Status ErrnoStatus(const std::string& path, int e) { return Status::Error(path + "：" + std::strerror(e)); }

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<CheckedProgram> CheckedProgram::Open(const std::string& folder, const std::string& fileName,
                                            const std::vector<std::string>& companions) {
  // The folders as they are now, with no link left on the way; each is then
  // opened beneath the one before it without following a link, so a link
  // planted meanwhile is an error rather than a detour.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) return ErrnoStatus(folder, errno);
  const std::string real = resolved.get();

  FdCloser dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return ErrnoStatus("/", errno);
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return ErrnoStatus("/", errno);
  std::string at = "/";
  for (std::size_t begin = 1; begin < real.size();) {
    std::size_t end = real.find('/', begin);
    if (end == std::string::npos) end = real.size();
    const std::string name = real.substr(begin, end - begin);
    begin = end + 1;
    FdCloser next{::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    const std::string next_path = (at == "/" ? "" : at) + "/" + name;
    if (next.fd < 0) return ErrnoStatus(next_path, errno);
    struct stat next_st {};
    if (::fstat(next.fd, &next_st) != 0) return ErrnoStatus(next_path, errno);
    if (Status s = JudgeAbove(at, st, next_st); !s.ok()) return s;
    std::swap(dir.fd, next.fd);
    st = next_st;
    at = next_path;
  }
  if (Status s = Judge(at, st); !s.ok()) return s;

  CheckedProgram program;
  program.folders_.push_back(std::exchange(dir.fd, -1));
  const int folder_fd = static_cast<int>(program.folders_.back());
  program.fileName_ = fileName;
  program.path_ = (at == "/" ? "" : at) + "/" + fileName;
  const int fd = ::openat(folder_fd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus(program.path_, errno);
  program.handle_ = fd;
  if (::fstat(fd, &st) != 0) return ErrnoStatus(program.path_, errno);
  if (!S_ISREG(st.st_mode)) return ErrnoStatus(program.path_, EACCES);
  if (Status s = Judge(program.path_, st); !s.ok()) return s;
  for (const std::string& companion : companions) {
    if (companion.empty()) continue;
    const std::string path = (at == "/" ? "" : at) + "/" + companion;
    if (::fstatat(folder_fd, companion.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return ErrnoStatus(path, errno);
    }
    if (Status s = Judge(path, st); !s.ok()) return s;
  }
  return program;
}

void CheckedProgram::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
  for (std::intptr_t fd : folders_) ::close(static_cast<int>(fd));
  folders_.clear();
}

Status CheckOnlyAdminsCanChange(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Status::Error(path + "：" + std::strerror(errno));
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Status::Error(path + " 属于用户 " + std::to_string(st.st_uid));
    }
    if (st.st_mode & S_IWOTH) return Status::Error(path + " 可被所有用户改写");
    if (st.st_mode & S_IWGRP) return Status::Error(path + " 可被组 " + std::to_string(st.st_gid) + " 改写");
  }
  return Status::OK();
}

Result<std::vector<std::string>> OthersWhoCanChange(const std::string&) {
  return Status::Error("security descriptors exist only on Windows");
}

}  // namespace kestrelon::platform
