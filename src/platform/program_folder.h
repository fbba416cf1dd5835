// Who may change what the client runs. On Windows the client, its logon task
// and the engine run as administrator, so a program folder that anyone else
// can write to hands administrator rights to whoever replaces a program or
// plants a library beside it. The client checks before it launches the
// engine and before it creates the logon task.
#pragma once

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

// Windows: the same judgement on one security descriptor in SDDL form: the
// SIDs (as strings, in the order found) that may change the object although
// they should not; none when it passes. An error for a text that is not a
// descriptor. POSIX: always an error.
Result<std::vector<std::string>> OthersWhoCanChange(const std::string& sddl);

}  // namespace kestrelon::platform
