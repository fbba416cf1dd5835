// devpanel: a local panel server for tests and the demo.
//
//   devpanel [--port N] [--host ADDRESS] [--codes FILE] [--prefix /PATH]
//
// It speaks the panel API (redeem, version, config) for the codes in FILE,
// echoes the caller's address at /ip, and lets tests change codes and read
// what the client sent through /admin endpoints. It listens on a loopback
// address only. The first line on standard output is
// "listening ADDRESS:PORT", written once the port is bound.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "devpanel/panel.h"

namespace {

constexpr const char* kUsage =
    "usage: devpanel [--port N] [--host ADDRESS] [--codes FILE] [--prefix /PATH]\n"
    "  --port N        port to listen on; 0 (the default) picks a free one\n"
    "  --host ADDRESS  loopback address to listen on (default 127.0.0.1)\n"
    "  --codes FILE    codes file: {\"codes\": {\"CODE\": {...}, ...}}\n"
    "  --prefix /PATH  serve every endpoint under this path\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "devpanel: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Only SO_REUSEADDR: a restarted panel can take its port back at once, but
// two panels can never share one (the library's default is SO_REUSEPORT).
void ReuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string codes_path;
  std::string prefix;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      errno = 0;
      port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        return Usage("--port wants a number from 0 to 65535");
      }
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--codes") {
      codes_path = value;
    } else if (arg == "--prefix") {
      prefix = value;
    } else {
      return Usage("unknown option " + arg);
    }
  }

  // The admin endpoints change what every client of this panel receives, so
  // the panel is never reachable from another machine.
  if (!devpanel::IsLoopbackAddress(host)) {
    std::fprintf(stderr, "devpanel: refusing to listen on %s: loopback addresses only\n", host.c_str());
    return 2;
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && (prefix.front() != '/' || prefix.find_first_of("?#") != std::string::npos)) {
    return Usage("--prefix must be a path beginning with /");
  }

  nlohmann::json codes = nlohmann::json::object();
  if (!codes_path.empty()) {
    std::ifstream in(codes_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "devpanel: cannot read %s: %s\n", codes_path.c_str(), std::strerror(errno));
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    auto parsed = devpanel::ParseCodesFile(text.str(), error);
    if (!parsed) {
      std::fprintf(stderr, "devpanel: %s: %s\n", codes_path.c_str(), error.c_str());
      return 1;
    }
    codes = std::move(*parsed);
  }

  signal(SIGPIPE, SIG_IGN);
  devpanel::Panel panel(std::move(codes), prefix);
  httplib::Server server;
  server.set_socket_options(ReuseAddressOnly);
  server.set_payload_max_length(16 << 20);
  panel.Install(server);

  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, bound)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "devpanel: cannot listen on %s port %ld: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::printf("listening %s:%d\n", shown.c_str(), bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
