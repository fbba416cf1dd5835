// Who may change what the client runs. On Windows the client, its logon task
// and the engine run as administrator, so a program folder that anyone else
// can write to hands administrator rights to whoever replaces a program or
// plants a library beside it. The client checks before it launches the
// engine and before it creates the logon task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrelon::platform {

// OK when no one but the system's administrators may change any of `paths`
// (the program folder and the files in it that will run; a path that does
// not exist is skipped: a missing engine has its own message). Otherwise an
// error whose text names the first such path and who may change it.
//
// Windows: a path passes when its owner is Administrators, SYSTEM or
// TrustedInstaller, and its access list grants the rights to write, append,
// delete, or change rights or owner to no one else. Under wine, which derives
// every file's descriptor from its Unix mode with the running account as
// owner, that account counts as an administrator and the Unix mode decides.
// POSIX: a path passes when it is owned by root or by the user running the
// client, and neither its group nor others may write to it.
Status CheckOnlyAdminsCanChange(const std::vector<std::string>& paths);

// A program file held open as checked, so that what runs is the very file
// that was checked (LaunchOptions::checked), however its folders are renamed
// or replaced meanwhile.
//
// Open checks the program folder, `fileName` and the `companions` in it (a
// missing companion is skipped) as CheckOnlyAdminsCanChange does, and every
// folder above the program folder up to the root for what would let someone
// else put another folder in its place: POSIX, an owner other than root or
// the user, or a group or others who may write, unless the folder is sticky
// and the next one belongs to root or the user (as /tmp: no one else may
// rename or remove what is not theirs); Windows, an owner other than
// Administrators, SYSTEM or TrustedInstaller, or anyone else who may delete
// it or its entries or change its rights or owner, or a reparse point
// (a junction or a link) on the way. Errors name the path at fault, as
// CheckOnlyAdminsCanChange's do.
//
// POSIX: the program folder's and the file's descriptors are held; the launch
// runs the file from that folder's descriptor. Windows: the file and every folder on its path are held open
// without sharing deletion (and the file without sharing writing), so none
// can be renamed, removed or rewritten until the handle is closed.
class CheckedProgram {
 public:
  static Result<CheckedProgram> Open(const std::string& folder, const std::string& fileName,
                                     const std::vector<std::string>& companions = {});

  CheckedProgram() = default;
  CheckedProgram(CheckedProgram&& other) noexcept;
  CheckedProgram& operator=(CheckedProgram&& other) noexcept;
  CheckedProgram(const CheckedProgram&) = delete;
  CheckedProgram& operator=(const CheckedProgram&) = delete;
  ~CheckedProgram();

  bool IsOpen() const { return handle_ != kNone; }
  // The file as it was found (folders resolved), for messages and argv[0].
  const std::string& path() const { return path_; }
  const std::string& fileName() const { return fileName_; }
  // The file's descriptor (POSIX) or HANDLE (Windows).
  std::intptr_t nativeHandle() const { return handle_; }
  // The program folder's descriptor (POSIX) or HANDLE (Windows); for the
  // launcher.
  std::intptr_t folderHandle() const { return folders_.empty() ? kNone : folders_.back(); }

 private:
  static constexpr std::intptr_t kNone = -1;
  void Close();
  std::string path_;
  std::string fileName_;
  std::intptr_t handle_ = kNone;
  // The folders held, the program folder last (POSIX: that one only);
  // Windows: also the companions held, before them.
  std::vector<std::intptr_t> folders_;
};

// Windows: the same judgement on one security descriptor in SDDL form: the
// SIDs (as strings, in the order found) that may change the object although
// they should not; none when it passes. An error for a text that is not a
// descriptor. POSIX: always an error.
Result<std::vector<std::string>> OthersWhoCanChange(const std::string& sddl);

}  // namespace kestrelon::platform
