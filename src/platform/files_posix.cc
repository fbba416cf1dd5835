#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace kestrelon::platform {
namespace {

Status Errno(const char* op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Reads until the end of the file or until `most` bytes are in, and closes
// `fd` either way. Reading no further than asked keeps a file that grows
// while it is read (a log, or a hostile writer) from filling memory.
Result<std::string> ReadAndClose(int fd, const std::string& path, std::size_t most) {
  std::string data;
  char buf[16384];
  while (data.size() < most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Errno("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Errno("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  auto tooLarge = [&] { return Status::Error("read " + path + ": larger than " + std::to_string(limit) + " bytes"); };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return tooLarge();
  }
  // One byte past the limit tells a file that grew beyond it since fstat.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  auto data = ReadAndClose(fd, path, most);
  if (data.ok() && data->size() > limit) return tooLarge();
  return data;
}

Result<std::string> ReadFileTail(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes) {
    if (::lseek(fd, st.st_size - static_cast<off_t>(max_bytes), SEEK_SET) < 0) {
      int err = errno;
      ::close(fd);
      return Errno("seek", path, err);
    }
  }
  return ReadAndClose(fd, path, max_bytes);
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Status::OK();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Errno("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = MakeDirs(parent); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", path, errno);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errno("mkdir", path, ENOTDIR);
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
  // A unique name per writer, so overlapping writes never share a temp file.
  std::string tmp = JoinPath(DirName(path), "." + BaseName(path) + "." + RandomHex(6) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Errno("open", path, errno);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errno("write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Errno("write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Errno("rename", path, err);
  }
  return Status::OK();
}

bool CanStat(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
  return Status::OK();
}

}  // namespace kestrelon::platform
