// The two folders the client works in and the identity under which it
// presents this machine to the panel. Computed once, at construction.
#pragma once

#include <string>

namespace kestrelon::store {

// Folder of the running executable; "." when the system cannot say.
std::string exeDir();

// "KestrelonClient" in the roaming data folder, else in the program folder.
// Not created here; the writers create it.
std::string dataDir();

// The first 32 lower-case hex digits of
// SHA-256("kestrelon|" + machine GUID + "|" + host name).
std::string deviceID();
std::string deviceIDFrom(const std::string& machineGuid, const std::string& hostName);

// The host name, or the platform's default device name when it is unknown.
std::string deviceName();

}  // namespace kestrelon::store
