// Linux names the inode of every listening TCP socket of the network
// namespace, through the socket-diagnostics netlink family or, where that is
// unavailable, in /proc/net/tcp and tcp6; a process's descriptors name the
// inodes they hold.
#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc_text_posix.h"

namespace kestrelon::platform {
namespace {

constexpr char kListen[] = "0A";

// An address as the kernel prints it: each 32-bit word in host order, as
// eight upper-case hexadecimal digits.
std::string KernelHex(const void* addr, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w;
    std::memcpy(&w, static_cast<const char*>(addr) + 4 * i, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  return out;
}

// Adds the inode of every listening socket in `table` whose local address
// is one of `addresses` at `port`. False when the table cannot be read.
bool ListenersAt(const std::string& table, const std::vector<std::string>& addresses, int port,
                 std::set<unsigned long>& inodes) {
  std::string text = ReadProcText(table);
  if (text.empty()) return false;
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
    for (const auto& a : addresses) {
      if (local.compare(0, colon, a) == 0 && colon == a.size()) inodes.insert(inode);
    }
  }
  return true;
}

// Adds the inode of every listening socket of `family` whose local address
// is one of `addresses` (4 or 16 bytes each) at `port`, asking the kernel for
// listeners only: /proc/net/tcp walks every socket of the machine's table on
// each read, which with thousands of connections open costs milliseconds.
// False when the kernel cannot answer this way.
bool DiagListeners(int family, const std::vector<const void*>& addresses, int port, std::set<unsigned long>& inodes) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
    ::close(fd);
    return false;
  }
  const std::size_t addressBytes = family == AF_INET ? 4 : 16;
  alignas(nlmsghdr) char buf[16384];
  bool ok = false;
  for (bool more = true; more;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ok = true;
        more = false;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        more = false;
        break;
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_state != 10 || ntohs(msg->id.idiag_sport) != port) continue;
      for (const void* a : addresses) {
        if (std::memcmp(msg->id.idiag_src, a, addressBytes) == 0) inodes.insert(msg->idiag_inode);
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool TcpListenerOwnedBy(const std::string& ip, int port, std::int64_t pid) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) != 1) return false;
  in_addr any4{};
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &v4, 4);
  in6_addr any6{};

  std::set<unsigned long> inodes;
  if (DiagListeners(AF_INET, {&v4, &any4}, port, inodes)) {
    // Without IPv6 there are no listeners of that family to find.
    (void)DiagListeners(AF_INET6, {&mapped, &any6}, port, inodes);
  } else {
    inodes.clear();
    if (!ListenersAt("/proc/net/tcp", {KernelHex(&v4, 1), KernelHex(&any4, 1)}, port, inodes)) return false;
    // Without IPv6 the table is absent, and so are listeners in it.
    (void)ListenersAt("/proc/net/tcp6", {KernelHex(&mapped, 4), KernelHex(&any6, 4)}, port, inodes);
  }
  if (inodes.empty()) return false;

  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  // The engine holds a descriptor per open connection, thousands of them,
  // while its listener came early. Listing the folder makes the kernel set up
  // an entry for every descriptor listed, so the first descriptors are looked
  // at one by one, and the folder is listed only when a listener is not among
  // them; either way the search stops once every listener is found.
  std::size_t missing = inodes.size();
  auto look = [&](const char* name) {
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(dir), name, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    unsigned long inode = 0;
    // A socket may sit at several descriptors: each counts once.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.erase(inode) == 1) --missing;
  };
  constexpr int kFirstDescriptors = 64;
  for (int fd = 0; fd < kFirstDescriptors && missing != 0; ++fd) look(std::to_string(fd).c_str());
  while (missing != 0) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    // Those were looked at above (and their listeners removed from the set).
    if (std::atoi(e->d_name) < kFirstDescriptors) continue;
    look(e->d_name);
  }
  ::closedir(dir);
  return missing == 0;
}

}  // namespace kestrelon::platform
