// Where things are on this machine: the running executable, the user's
// roaming data folder, and path joining in the platform's own syntax.
#pragma once

#include <string>
#include <string_view>

namespace kestrelon::platform {

// Full path of the running executable, or empty when the system cannot say.
std::string ExecutablePath();

// The user's roaming application-data folder: %AppData% on Windows;
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config on POSIX.
// Empty when none is set.
std::string RoamingDataFolder();

// Windows only: the user's local (not roaming) application-data folder,
// %LocalAppData%, for what must stay on this machine (the web view's cache
// and storage). Empty when it is not set.
std::string LocalDataFolder();

// The driver file the tunnel engine needs beside it to create its TUN
// interface: "wintun.dll" on Windows; empty on POSIX, where the kernel
// provides the interface.
std::string TunDriverFile();

// Folder part of a path ("." when it has none).
std::string DirName(std::string_view path);
// Last element of a path.
std::string BaseName(std::string_view path);

// Joins the elements with the platform's separator and cleans the result
// lexically (no "." elements, ".." resolved where possible, no doubled or
// trailing separators). Empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace kestrelon::platform
