// Windows ends a TCP connection from outside by setting its table entry to
// MIB_TCP_STATE_DELETE_TCB (SetTcpEntry, administrators only), which resets
// it; the owner's next call fails with WSAECONNRESET. The system offers this
// for IPv4 only, so IPv6 connections are left to time out.
#include "platform/connections.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace kestrelon::platform {

Status AbortTcpConnectionsFrom(const std::vector<std::string>& addresses) {
  std::vector<IN_ADDR> v4;
  for (const auto& a : addresses) {
    if (!LooksNumericAddress(a)) return Status::Error("not a numeric address: " + a);
    IN_ADDR addr{};
    if (a.find(':') == std::string::npos && ::inet_pton(AF_INET, a.c_str(), &addr) == 1) v4.push_back(addr);
  }
  if (v4.empty()) return Status::OK();
  std::vector<char> buf;
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    r = ::GetTcpTable(buf.empty() ? nullptr : reinterpret_cast<PMIB_TCPTABLE>(buf.data()), &size, FALSE);
    if (r == ERROR_INSUFFICIENT_BUFFER) buf.resize(size + 4096);  // the table may grow between calls
  }
  if (r != NO_ERROR) return Status::Error("GetTcpTable failed: " + std::to_string(r));
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_TCPROW row = table->table[i];
    if (row.dwState == MIB_TCP_STATE_LISTEN) continue;
    bool ours = false;
    for (const IN_ADDR& a : v4) ours |= row.dwLocalAddr == a.S_un.S_addr;
    if (!ours) continue;
    row.dwState = MIB_TCP_STATE_DELETE_TCB;
    // One that ended meanwhile is no failure.
    (void)::SetTcpEntry(&row);
  }
  return Status::OK();
}

}  // namespace kestrelon::platform
