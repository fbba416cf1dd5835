// Linux: route changes come as netlink messages of the routing groups; a
// sleep shows as the wall clock running ahead of CLOCK_MONOTONIC, which
// stands still while the machine sleeps. The thread waits in poll() on the
// netlink socket and an eventfd that ends it.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/system_events.h"

namespace kestrelon::platform {
namespace {

// A change of a default route (no destination prefix) in the main table.
// The engine's own routes live in tables of their own and pass unnoticed.
bool DefaultRouteChanged(const char* buf, std::size_t len) {
  auto remaining = static_cast<int>(len);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN) return true;
  }
  return false;
}

class PosixWatch final : public SystemEventWatch {
 public:
  PosixWatch(std::function<void(SystemEvent)> callback, SystemEventOptions options)
      : callback_(std::move(callback)), options_(std::move(options)) {
    if (!options_.wallClock) options_.wallClock = [] { return std::chrono::system_clock::now(); };
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    route_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (route_ >= 0) {
      sockaddr_nl addr{};
      addr.nl_family = AF_NETLINK;
      addr.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(route_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(route_);
        route_ = -1;
      }
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~PosixWatch() override {
    const std::uint64_t one = 1;
    if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (route_ >= 0) ::close(route_);
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  void Run() {
    ClockCheck clock(options_);
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {route_, POLLIN, 0}};
      const int n = ::poll(fds, route_ >= 0 ? 2 : 1, static_cast<int>(clock.TimeLeft().count()));
      if (stop_ < 0 || (n > 0 && (fds[0].revents & POLLIN))) return;
      if (n > 0 && (fds[1].revents & POLLIN)) {
        // Drain what came; one notice per burst of route messages.
        bool changed = false;
        for (;;) {
          const ssize_t got = ::recv(route_, buf, sizeof buf, 0);
          if (got <= 0) break;
          changed |= DefaultRouteChanged(buf, static_cast<std::size_t>(got));
        }
        if (changed) callback_(SystemEvent::kRouteChanged);
      }
      if (clock.Resumed()) callback_(SystemEvent::kResumed);
    }
  }

  std::function<void(SystemEvent)> callback_;
  SystemEventOptions options_;
  int stop_ = -1;
  int route_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemEventWatch> SystemEventWatch::Start(std::function<void(SystemEvent)> callback,
                                                          SystemEventOptions options) {
  return std::make_unique<PosixWatch>(std::move(callback), std::move(options));
}

}  // namespace kestrelon::platform
