// Linux ends a socket from outside through the socket-diagnostics interface
// (SOCK_DESTROY); ss(8) of iproute2 speaks it with -K. The owner's next call
// fails with ECONNABORTED.
#include <unistd.h>

#include <chrono>

#include "platform/connections.h"
#include "platform/process.h"

namespace kestrelon::platform {

Status AbortTcpConnectionsFrom(const std::vector<std::string>& addresses) {
  std::vector<std::string> args = {"-K", "-t", "-n", "("};
  bool any = false;
  for (const auto& a : addresses) {
    if (!LooksNumericAddress(a)) return Status::Error("not a numeric address: " + a);
    if (any) args.push_back("or");
    args.push_back("src");
    args.push_back(a.find(':') != std::string::npos ? "[" + a + "]" : a);
    any = true;
  }
  if (!any) return Status::OK();
  args.push_back(")");
  std::string ss = "ss";
  for (const char* p : {"/usr/sbin/ss", "/sbin/ss", "/usr/bin/ss", "/bin/ss"}) {
    if (::access(p, X_OK) == 0) {
      ss = p;
      break;
    }
  }
  auto code = RunAndWait(ss, args, std::chrono::milliseconds(2000));
  if (!code.ok()) return code.status();
  return *code == 0 ? Status::OK() : Status::Error("ss -K ended with " + std::to_string(*code));
}

}  // namespace kestrelon::platform
