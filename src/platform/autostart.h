// Start at logon: the one task or entry through which the session starts the
// client when the user logs on. Windows: the Task Scheduler task
// "KestrelonClient" (created and deleted with schtasks), run at the highest
// level. POSIX desktops: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/KestrelonClient.desktop ($HOME/.config when
// XDG_CONFIG_HOME is unset, empty or relative).
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace kestrelon::platform {

// On: creates the logon task for the executable `exePath`, replacing one of
// the same name. Off: removes it (one that is not there is no error). Waits
// until done; the error says why it failed. Nothing is read back later.
Status applyAutoStart(bool on, const std::string& exePath);

// The arguments for schtasks, one item per argument, as the Windows build
// passes them (each reaches schtasks unchanged through the standard Windows
// command-line quoting). On, the task is made from the file `xmlPath`, which
// holds LogonTaskXml; off, `xmlPath` is not used.
std::vector<std::string> SchtasksArguments(bool on, const std::string& xmlPath);

// The logon task's definition in the Task Scheduler's XML: at logon, at the
// highest run level, at normal priority, on battery too, with no time limit
// and no second instance, running `exePath` (escaped as XML text, so the
// Command element names the whole path, spaces and all) with no arguments.
std::string LogonTaskXml(const std::string& exePath);

// POSIX: where the autostart entry lies, or an error when neither
// XDG_CONFIG_HOME nor HOME says where the configuration folder is.
Result<std::string> AutostartEntryPath();

// POSIX: the autostart entry for `exePath`. Its Exec key names the path as
// one quoted argument, escaped as the Desktop Entry format requires, so that
// no character of the path can add an argument or a field code. An error for
// a path the format cannot carry (empty, not absolute, control characters).
Result<std::string> AutostartEntryText(const std::string& exePath);

}  // namespace kestrelon::platform
