#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/program_folder.h"

namespace kestrelon::platform {

// The engine carries file capabilities (or is run by root), so the same
// rule as Windows' applies with Unix rights: only root, or the user who runs
// it anyway, may replace it. Group write is refused too: the engine's group
// is the set of users allowed to run it, not to change it.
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
