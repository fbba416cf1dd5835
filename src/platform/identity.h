// What identifies this machine: its GUID and its host name.
#pragma once

#include <string>
#include <vector>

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

namespace kestrelon::platform {

// Every address of this machine's interfaces, as text (IPv6 in its
// canonical form, without a zone); loopback addresses are left out, since
// they say nothing about the machine. Empty when they cannot be listed.
std::vector<std::string> LocalAddresses();

// The operating system and its release, for a support report
// ("Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045").
std::string SystemDescription();

}  // namespace kestrelon::platform
