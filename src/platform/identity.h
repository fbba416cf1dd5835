// What identifies this machine: its GUID and its host name.
#pragma once

#include <string>

namespace kestrelon::platform {

// The machine's GUID as stored (Windows: registry MachineGuid, 64-bit view;
// POSIX: /etc/machine-id, else /var/lib/dbus/machine-id, without its line
// end). Empty when it cannot be read.
std::string MachineGuid();

// The machine's host name in UTF-8, unchanged; empty on failure.
std::string HostName();

// The device name used when the host name is unknown ("Windows PC", "Linux PC").
std::string DefaultDeviceName();

}  // namespace kestrelon::platform
