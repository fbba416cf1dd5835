// HttpClient on WinHTTP in asynchronous mode. Every step of an exchange
// (send, answer headers, each read) completes through the status callback,
// and the calling thread waits for that completion, for its cancellation
// event and for the one deadline at once. When the wait ends otherwise, the
// caller closes the request handle itself, which aborts whatever WinHTTP was
// doing; no other thread ever closes a handle that the caller may still use.
//
// Redirects are followed here rather than by WinHTTP, so that each hop gets
// the proxy its own URL calls for, the rest of the one time limit, and the
// same method and credential rules as the libcurl client.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/http_client.h"
#include "net/ip_address.h"
#include "net/proxy_config.h"

#ifndef KESTRELON_VERSION
#define KESTRELON_VERSION "0"
#endif

namespace kestrelon::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;
constexpr const wchar_t* kUserAgent = L"Kestrelon/" KESTRELON_VERSION;

// ---- text ----

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// WinHTTP's own message for its error codes, the system's for the rest.
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "time limit reached";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
    default: break;
  }
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM |
                      (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD n = ::FormatMessageW(flags, ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                   reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return Narrow(text);
}

Status Failed(std::string_view why) { return Status::Error("HTTP request failed: " + std::string(why)); }

// ---- URLs ----

struct Url {
  std::string scheme;     // "http" or "https"
  std::string host;       // lower case, IPv6 without brackets
  int port = 0;           // effective port
  bool explicitPort = false;
  std::string pathQuery;  // from the first "/" or "?", without the fragment; at least "/"

  std::string Authority() const {
    std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (explicitPort) a += ":" + std::to_string(port);
    return a;
  }
  std::string Text() const { return scheme + "://" + Authority() + pathQuery; }
  bool SameOrigin(const Url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The scheme of an absolute URL, or nullopt for a relative reference.
std::optional<std::string_view> SchemeOf(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i])) return std::nullopt;
  }
  return s.substr(0, colon);
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return Failed("not a valid URL");
  }
  auto scheme = SchemeOf(text);
  if (!scheme || text.substr(scheme->size(), 3) != "://") return Failed("not a valid URL");
  Url u;
  u.scheme = Lower(*scheme);
  if (u.scheme != "http" && u.scheme != "https") return Failed("unsupported URL scheme");
  std::string_view rest = text.substr(scheme->size() + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  if (authority.find('@') != std::string_view::npos) return Failed("user names in URLs are not supported");

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Failed("not a valid URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failed("not a valid URL");
      port = after.substr(1);
    }
    if (!ParseIPAddress(host)) return Failed("not a valid URL");
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Failed("URL without host");
  for (char c : host) {
    if (!(IsSchemeChar(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80)) {
      return Failed("not a valid URL");
    }
  }
  u.host = Lower(host);
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || p > 65535) return Failed("not a valid URL");
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return Failed("not a valid URL");
    u.port = p;
    u.explicitPort = true;
  }
  std::string_view pathQuery = rest.substr(0, std::min(rest.find('#'), rest.size()));
  u.pathQuery = pathQuery.empty() || pathQuery.front() != '/' ? "/" + std::string(pathQuery) : std::string(pathQuery);
  return u;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// A Location value resolved against the URL it came from. Spaces and bytes
// outside ASCII, which some servers send raw, are percent-encoded.
Result<Url> Resolve(const Url& base, std::string_view location) {
  std::string ref;
  for (unsigned char c : location) {
    if (c < 32 && c != '\t') return Failed("invalid redirect target");
    if (c == ' ' || c >= 0x80) {
      static const char kHex[] = "0123456789ABCDEF";
      ref += '%';
      ref += kHex[c >> 4];
      ref += kHex[c & 15];
    } else if (c != '\t') {
      ref += static_cast<char>(c);
    }
  }
  if (SchemeOf(ref)) return ParseUrl(ref);
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + ref);
  std::string_view r = ref;
  r = r.substr(0, std::min(r.find('#'), r.size()));
  const std::string origin = base.scheme + "://" + base.Authority();
  const std::string_view basePathQuery = base.pathQuery;
  const std::string_view basePath = basePathQuery.substr(0, std::min(basePathQuery.find('?'), basePathQuery.size()));
  if (r.empty()) return ParseUrl(origin + std::string(basePathQuery));
  if (r.front() == '?') return ParseUrl(origin + std::string(basePath) + std::string(r));
  const std::size_t q = std::min(r.find('?'), r.size());
  std::string path(r.substr(0, q));
  if (path.empty() || path.front() != '/') {
    path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + path;
  }
  return ParseUrl(origin + RemoveDotSegments(path) + std::string(r.substr(q)));
}

// ---- proxies ----

struct Proxy {
  std::wstring server;  // "host:port" as WinHTTP wants it
  std::wstring user, password;
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && text::HexValue(s[i + 1]) >= 0 && text::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(text::HexValue(s[i + 1]) * 16 + text::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// WinHTTP speaks to HTTP proxies only; a SOCKS or TLS proxy is refused
// rather than bypassed, so a request never leaves by a way the user did not
// choose.
Result<Proxy> ParseProxy(std::string_view value) {
  std::string_view rest = value;
  if (auto scheme = SchemeOf(value); scheme && value.substr(scheme->size(), 3) == "://") {
    if (Lower(*scheme) != "http") return Failed("proxy scheme " + Lower(*scheme) + " is not supported");
    rest.remove_prefix(scheme->size() + 3);
  }
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  Proxy p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = info.find(':');
    p.user = Wide(PercentDecode(info.substr(0, colon)));
    if (colon != std::string_view::npos) p.password = Wide(PercentDecode(info.substr(colon + 1)));
  }
  if (rest.empty()) return Failed("invalid proxy");
  // Without a port, the port of the proxy's scheme.
  const bool hasPort = rest.back() != ']' && rest.find(':', rest.front() == '[' ? rest.find(']') : 0) !=
                                                   std::string_view::npos;
  p.server = Wide(std::string(rest) + (hasPort ? "" : ":80"));
  return p;
}

// ---- one exchange step at a time ----

// What the status callback reports for one request handle. Shared between
// the caller and the handle: the handle's reference goes when WinHTTP says
// the handle is closing, so a late callback never finds it gone.
struct Call {
  Call() : done(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Call() {
    if (done != nullptr) ::CloseHandle(done);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const HANDLE done;  // auto-reset: one step completed
  std::mutex mu;
  DWORD status = 0;  // guarded by mu; the completion that arrived
  DWORD error = 0;   // guarded by mu; for WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes = 0;   // guarded by mu; for READ_COMPLETE and DATA_AVAILABLE
  // Buffers WinHTTP reads from or writes to while a step runs; they live as
  // long as the handle, not just as long as the caller waits.
  std::string sendBody;
  std::vector<char> readBuffer;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;  // the session's and connections' own events
  auto* holder = reinterpret_cast<std::shared_ptr<Call>*>(context);
  Call& call = **holder;
  auto complete = [&](DWORD error, DWORD bytes) {
    {
      std::lock_guard lock(call.mu);
      call.status = status;
      call.error = error;
      call.bytes = bytes;
    }
    ::SetEvent(call.done);
  };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      complete(0, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      complete(info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;  // the last callback for this handle
      break;
    default:
      break;
  }
}

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(InternetHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~InternetHandle() { reset(); }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::WinHttpCloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HINTERNET h_ = nullptr;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

void DropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return EqualsNoCase(h.first, n); });
  });
}

enum class Waited { kDone, kCancelled, kOvertime };

// A WinHTTP session: its own connection pool and, for a proxy, the proxy
// every request of it goes through.
struct Session {
  InternetHandle handle;
  Status broken;  // why the session cannot be used
  std::wstring proxyUser, proxyPassword;
};

Session OpenSession(const std::optional<Proxy>& proxy) {
  Session s;
  s.handle = InternetHandle(::WinHttpOpen(kUserAgent,
                                          proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!s.handle) {
    s.broken = Failed("WinHTTP could not start: " + ErrorText(::GetLastError()));
    return s;
  }
  if (::WinHttpSetStatusCallback(s.handle.get(), &OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    s.broken = Failed("WinHTTP could not start: " + ErrorText(::GetLastError()));
    s.handle.reset();
  }
  if (proxy) {
    s.proxyUser = proxy->user;
    s.proxyPassword = proxy->password;
  }
  return s;
}

class WinHttpClient final : public HttpClient {
 public:
  // One session goes direct; each proxy the variables name gets a session
  // of its own, so a request goes through a proxy exactly when its session
  // says so. The variables are read once, here.
  explicit WinHttpClient(ClientOptions options) : options_(options), proxy_(ProxyConfig::FromEnvironment()) {
    direct_ = OpenSession(std::nullopt);
    for (const std::string& value : {proxy_.httpProxy, proxy_.httpsProxy}) {
      if (value.empty() || proxies_.count(value) != 0) continue;
      Result<Proxy> parsed = ParseProxy(value);
      if (!parsed.ok()) {
        Session unusable;
        unusable.broken = parsed.status();
        proxies_.emplace(value, std::move(unusable));
      } else {
        proxies_.emplace(value, OpenSession(*parsed));
      }
    }
  }

  Result<Response> Do(const Request& request, std::stop_token cancel) override {
    try {
      return Exchange(request, cancel);
    } catch (const std::exception& e) {
      return Failed(e.what());
    } catch (...) {
      return Status::Error("HTTP request failed");
    }
  }

 private:
  Result<Response> Exchange(const Request& request, const std::stop_token& cancel);

  const ClientOptions options_;
  const ProxyConfig proxy_;
  // Fixed after construction; WinHTTP handles may be used from any thread.
  Session direct_;
  std::map<std::string, Session> proxies_;  // by the variable's value
};

// Waits for the request's current step, a cancellation or the deadline.
Waited Await(Call& call, HANDLE cancelled, Clock::time_point deadline) {
  for (;;) {
    DWORD ms = INFINITE;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
    }
    HANDLE handles[2] = {call.done, cancelled};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, ms);
    if (r == WAIT_OBJECT_0) return Waited::kDone;
    if (r == WAIT_OBJECT_0 + 1) return Waited::kCancelled;
    if (r == WAIT_TIMEOUT && Clock::now() >= deadline) return Waited::kOvertime;
    if (r == WAIT_FAILED) return Waited::kCancelled;
  }
}

Result<Response> WinHttpClient::Exchange(const Request& request, const std::stop_token& cancel) {
  if (!IsToken(request.method)) return Failed("invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasLineBreak(value)) return Failed("invalid header");
  }
  if (cancel.stop_requested()) return Status::Error("HTTP request cancelled");

  const Clock::time_point deadline =
      options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();

  HANDLE cancelled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cancelled == nullptr) return Failed(ErrorText(::GetLastError()));
  struct EventGuard {
    HANDLE h;
    ~EventGuard() { ::CloseHandle(h); }
  } eventGuard{cancelled};
  // Declared after the event, so it is gone (and any running callback has
  // finished) before the event is closed.
  std::stop_callback onCancel(cancel, [cancelled] { ::SetEvent(cancelled); });

  std::string method = request.method;
  Headers headers = request.headers;
  std::string body = request.body;
  Result<Url> first = ParseUrl(request.url);
  if (!first.ok()) return first.status();
  const Url origin = *first;
  Url url = origin;

  for (int redirects = 0;; ++redirects) {
    long remainingMs = 0;
    if (deadline != Clock::time_point::max()) {
      remainingMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (remainingMs <= 0) return Failed("time limit reached");
    }

    const Session* session = &direct_;
    if (std::string p = proxy_.ProxyFor(url.scheme, url.host, url.port); !p.empty()) {
      auto it = proxies_.find(p);
      if (it == proxies_.end()) return Failed("no session for proxy");
      session = &it->second;
    }
    if (!session->broken.ok()) return session->broken;

    InternetHandle connection(
        ::WinHttpConnect(session->handle.get(), Wide(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
    if (!connection) return Failed(ErrorText(::GetLastError()));
    const DWORD openFlags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                            WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle handle(::WinHttpOpenRequest(connection.get(), Wide(method).c_str(), Wide(url.pathQuery).c_str(),
                                               nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               openFlags));
    if (!handle) return Failed(ErrorText(::GetLastError()));

    auto call = std::make_shared<Call>();
    if (call->done == nullptr) return Failed(ErrorText(::GetLastError()));
    {
      auto* holder = new std::shared_ptr<Call>(call);
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
      if (!::WinHttpSetOption(handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        const DWORD err = ::GetLastError();
        delete holder;  // no callback knows it
        return Failed(ErrorText(err));
      }
    }
    // From here on the handle is closed before `call` can be touched by
    // anyone else, whichever way this hop ends.

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Windows before 8.1 lacks it; the answer then simply comes uncompressed.
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
    if (!session->proxyUser.empty()) {
      ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(session->proxyUser.data()),
                         static_cast<DWORD>(session->proxyUser.size()));
      ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_PROXY_PASSWORD,
                         const_cast<wchar_t*>(session->proxyPassword.data()),
                         static_cast<DWORD>(session->proxyPassword.size()));
    }
    // The rest of the one limit for every phase of this hop; 0 is no limit.
    const int phaseMs = remainingMs > 0 ? static_cast<int>(std::min<long>(remainingMs, 0x7fffffff)) : 0;
    ::WinHttpSetTimeouts(handle.get(), phaseMs, phaseMs, phaseMs, phaseMs);
    DWORD responseMs = phaseMs == 0 ? INFINITE : static_cast<DWORD>(phaseMs);
    ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs);

    std::wstring headerLines;
    for (const auto& [name, value] : headers) headerLines += Wide(name + ": " + value + "\r\n");
    if (!headerLines.empty() &&
        !::WinHttpAddRequestHeaders(handle.get(), headerLines.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Failed(ErrorText(::GetLastError()));
    }

    // One step: start it, then wait for its completion.
    auto step = [&](DWORD want, auto&& start) -> Status {
      if (!start()) return Failed(ErrorText(::GetLastError()));
      switch (Await(*call, cancelled, deadline)) {
        case Waited::kCancelled:
          return Status::Error("HTTP request cancelled");
        case Waited::kOvertime:
          return Failed("time limit reached");
        case Waited::kDone:
          break;
      }
      std::lock_guard lock(call->mu);
      if (call->status == want) return Status::OK();
      if (call->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Failed(ErrorText(call->error));
      return Failed("unexpected WinHTTP event " + std::to_string(call->status));
    };

    call->sendBody = body;
    const bool sendsBody = method == "POST" || !body.empty();
    const DWORD bodySize = static_cast<DWORD>(call->sendBody.size());
    Status sent = step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, [&] {
      return ::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  sendsBody && bodySize > 0 ? call->sendBody.data() : WINHTTP_NO_REQUEST_DATA,
                                  bodySize, bodySize, 0);
    });
    if (!sent.ok()) return sent;
    Status answered = step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                           [&] { return ::WinHttpReceiveResponse(handle.get(), nullptr); });
    if (!answered.ok()) return answered;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failed(ErrorText(::GetLastError()));
    }

    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      DWORD bytes = 0;
      ::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                            WINHTTP_NO_HEADER_INDEX);
      if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
        std::wstring location(bytes / sizeof(wchar_t), L'\0');
        if (::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                  location.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
          location.resize(bytes / sizeof(wchar_t));
          if (redirects == kMaxRedirects) return Failed("stopped after 10 redirects");
          Result<Url> next = Resolve(url, Narrow(location));
          if (!next.ok()) return next.status();
          if (!next->SameOrigin(origin)) {
            // Credentials are for the origin they were given to.
            DropHeaders(headers, {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
          }
          if (status != 307 && status != 308) {
            if (method != "GET" && method != "HEAD") method = "GET";
            body.clear();
            DropHeaders(headers, {"Content-Type", "Content-Length"});
          }
          url = std::move(*next);
          continue;
        }
      }
    }

    Response response;
    response.status = static_cast<long>(status);
    call->readBuffer.resize(kReadChunk);
    std::size_t received = 0;  // body bytes kept or handed on
    for (;;) {
      // Asking what has arrived first, then reading just that, never waits
      // for more than the server has sent (a read of a whole buffer may).
      Status read = step(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE,
                         [&] { return ::WinHttpQueryDataAvailable(handle.get(), nullptr); });
      DWORD available = 0;
      if (read.ok()) {
        {
          std::lock_guard lock(call->mu);
          available = std::min(call->bytes, kReadChunk);
        }
        if (available == 0) break;  // the end of the body
        read = step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, [&] {
          return ::WinHttpReadData(handle.get(), call->readBuffer.data(), available, nullptr);
        });
      }
      if (!read.ok()) {
        // A cancellation is never an answer; a failure after the headers is.
        if (::WaitForSingleObject(cancelled, 0) == WAIT_OBJECT_0) return Status::Error("HTTP request cancelled");
        response.bodyComplete = false;
        break;
      }
      DWORD got = 0;
      {
        std::lock_guard lock(call->mu);
        got = call->bytes;
      }
      if (got == 0) break;
      std::size_t take = got;
      const bool cut = options_.maxBodyBytes != 0 && received + take > options_.maxBodyBytes;
      if (cut) take = options_.maxBodyBytes - received;
      if (request.onBody) {
        if (take != 0) request.onBody(std::string_view(call->readBuffer.data(), take));
      } else {
        response.body.append(call->readBuffer.data(), take);
      }
      received += take;
      if (cut) {
        response.bodyComplete = false;
        break;
      }
    }
    return response;
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace kestrelon::net
