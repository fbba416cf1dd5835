#include "winsock-http/server.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace winsock_http {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The connection's socket is non-blocking (WSAEventSelect); these wait on
// its event and on the server's stop event, so Stop never waits for a peer.
bool WaitFor(WSAEVENT ready, HANDLE stop) {
  HANDLE events[2] = {ready, stop};
  return ::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
}

bool SendAll(SOCKET s, WSAEVENT ready, HANDLE stop, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
    const int n = ::send(s, data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(ready, stop)) {
      ::WSAResetEvent(ready);
      continue;
    }
    return false;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Winsock is started once per process and left running.
bool WinsockReady() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

}  // namespace

std::string ErrorText(int code) {
  char* buf = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Server::Server(Handler handler)
    : handler_(std::move(handler)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Server::~Server() {
  Stop();
  if (stop_ != nullptr) ::CloseHandle(stop_);
}

std::string Server::Listen(const std::string& host, int port) {
  if (!WinsockReady()) return "WSAStartup failed";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
      r != 0) {
    return ErrorText(r);
  }
  SOCKET s = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    ::freeaddrinfo(found);
    return ErrorText(::WSAGetLastError());
  }
  // Exclusive: two live servers can never share a port (SO_REUSEADDR would
  // let a second one take it on Windows).
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  if (::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::freeaddrinfo(found);
    return ErrorText(err);
  }
  ::freeaddrinfo(found);
  sockaddr_storage addr{};
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listen_ = s;
  acceptor_ = std::thread([this] { Accept(); });
  return "";
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes every connection thread that waits for its peer; each closes its
  // own socket.
  ::SetEvent(stop_);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_ != INVALID_SOCKET) ::closesocket(listen_);
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.join();
}

void Server::Accept() {
  WSAEVENT incoming = ::WSACreateEvent();
  if (incoming == WSA_INVALID_EVENT) return;
  ::WSAEventSelect(listen_, incoming, FD_ACCEPT);
  for (;;) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    SOCKET c = ::accept(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (c == INVALID_SOCKET) {
      if (::WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(incoming, stop_)) {
        ::WSAResetEvent(incoming);
        continue;
      }
      if (stopping_) break;
      continue;
    }
    const int remotePort = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    BOOL noDelay = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    std::vector<Connection> finished;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::closesocket(c);
        break;
      }
      auto split = std::partition(connections_.begin(), connections_.end(), [](const Connection& k) { return !*k.done; });
      finished.assign(std::make_move_iterator(split), std::make_move_iterator(connections_.end()));
      connections_.erase(split, connections_.end());
      open_.push_back(c);
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, c, remotePort, done] {
                                Serve(c, remotePort);
                                *done = true;
                              }),
                              done});
    }
    for (auto& f : finished) f.thread.join();
  }
  ::WSACloseEvent(incoming);
}

void Server::Serve(SOCKET s, int remotePort) {
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT || ::WSAEventSelect(s, ready, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    if (ready != WSA_INVALID_EVENT) ::WSACloseEvent(ready);
    std::lock_guard lock(mu_);
    std::erase(open_, s);
    ::closesocket(s);
    return;
  }
  std::string buffer;
  char chunk[16384];
  auto fill = [&]() {
    for (;;) {
      const int n = ::recv(s, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(ready, stop_)) {
        ::WSAResetEvent(ready);
        continue;
      }
      return false;
    }
  };
  bool keep = true;
  while (keep && !stopping_) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > (1 << 20) || !fill()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;
    Request req;
    req.remotePort = remotePort;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    const std::string length = req.Header("Content-Length");
    std::size_t want = 0;
    for (char c : length) {
      if (c < '0' || c > '9' || want > (1u << 30)) {
        keep = false;
        break;
      }
      want = want * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!keep) break;
    while (buffer.size() < want) {
      if (!fill()) {
        keep = false;
        break;
      }
    }
    if (!keep) break;
    req.body = buffer.substr(0, want);
    buffer.erase(0, want);
    if (EqualsNoCase(req.Header("Connection"), "close")) keep = false;

    Response res;
    handler_(req, res);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
    bool typed = false;
    for (const auto& [n, v] : res.headers) {
      out += n + ": " + v + "\r\n";
      typed = typed || EqualsNoCase(n, "Content-Type");
    }
    if (!typed && !res.body.empty()) out += "Content-Type: text/plain\r\n";
    const long long announced = res.declaredLength >= 0 ? res.declaredLength : static_cast<long long>(res.body.size());
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
    if (!keep || res.then) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += res.body;
    if (!SendAll(s, ready, stop_, out)) break;
    if (res.then) {
      res.then();
      break;
    }
  }
  ::shutdown(s, SD_SEND);
  ::WSACloseEvent(ready);
  std::lock_guard lock(mu_);
  std::erase(open_, s);
  ::closesocket(s);
}

}  // namespace winsock_http
