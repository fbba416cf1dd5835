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

#include "base/mutex.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/ip_address.h"
#include "net/header_text.h"
#include "net/proxy_config.h"
#include "net/winhttp_text.h"

#ifndef KESTRELON_VERSION
#define KESTRELON_VERSION "0"
#endif

namespace kestrelon::net {
namespace {

using winhttp::ErrorText;
using winhttp::Failed;
using winhttp::Narrow;
using winhttp::ParseProxy;
using winhttp::ParseUrl;
using winhttp::Proxy;
using winhttp::Resolve;
using winhttp::Url;
using winhttp::Wide;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;
constexpr int kPacLimitMs = 5000;
constexpr const wchar_t* kUserAgent = L"Kestrelon/" KESTRELON_VERSION;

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

struct Sessions {
  Session direct;
  std::map<std::string, Session> proxies;  // by the variable's value
};

// The system's proxy for `url` as the user's settings give it (Settings'
// manual proxy, a PAC file's address, automatic detection), in WinHTTP's
// list form ("host:port" or "http=...;https=...") with its bypass list;
// nothing to go direct. Read for each request, so a change in Settings
// counts from the next call. A PAC file or detection that fails falls back
// to the manual proxy, as browsers do.
struct SystemProxy {
  std::wstring proxy, bypass;
};

std::optional<SystemProxy> SystemProxyFor(HINTERNET resolver, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  struct Free {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& c;
    ~Free() {
      for (LPWSTR p : {c.lpszAutoConfigUrl, c.lpszProxy, c.lpszProxyBypass})
        if (p) ::GlobalFree(p);
    }
  } freeIe{ie};
  if (resolver && (ie.fAutoDetect || ie.lpszAutoConfigUrl)) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = (ie.fAutoDetect ? WINHTTP_AUTOPROXY_AUTO_DETECT : 0) |
                      (ie.lpszAutoConfigUrl ? WINHTTP_AUTOPROXY_CONFIG_URL : 0);
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (::WinHttpGetProxyForUrl(resolver, url.c_str(), &options, &info)) {
      std::optional<SystemProxy> out;
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy && *info.lpszProxy)
        out = SystemProxy{info.lpszProxy, info.lpszProxyBypass ? info.lpszProxyBypass : L""};
      if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
      return out;
    }
  }
  if (!ie.lpszProxy || !*ie.lpszProxy) return std::nullopt;
  return SystemProxy{ie.lpszProxy, ie.lpszProxyBypass ? ie.lpszProxyBypass : L""};
}

// A session that goes direct (no proxy), or through `proxy` (WinHTTP's list
// form, "host:port" or "http=...;https=...") except for `bypass`.
Session OpenSession(const std::wstring* proxy = nullptr, const std::wstring* bypass = nullptr) {
  Session s;
  s.handle = InternetHandle(::WinHttpOpen(kUserAgent, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          proxy ? proxy->c_str() : WINHTTP_NO_PROXY_NAME,
                                          bypass && !bypass->empty() ? bypass->c_str() : WINHTTP_NO_PROXY_BYPASS,
                                          WINHTTP_FLAG_ASYNC));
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
  return s;
}

// A session through a proxy that a variable names, with its credentials.
Session OpenSession(const Proxy& proxy) {
  Session s = OpenSession(&proxy.server);
  s.proxyUser = proxy.user;
  s.proxyPassword = proxy.password;
  return s;
}

Status CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return Failed("invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasLineBreak(value)) return Failed("invalid header");
  }
  return Status::OK();
}

// What the next hop sends: the request as given, then as redirects change it.
struct Outgoing {
  std::string method;
  Url url;
  std::string body;
  Headers headers;
};

// One hop's handles and the call their callbacks complete. Members are
// destroyed in reverse order: the request handle closes before its connection.
struct Hop {
  InternetHandle connection;
  InternetHandle handle;
  std::shared_ptr<Call> call;
};

Status OpenHop(Hop& hop, const Session& session, const Outgoing& out) {
  const Url& url = out.url;
  hop.connection = InternetHandle(
      ::WinHttpConnect(session.handle.get(), Wide(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!hop.connection) return Failed(ErrorText(::GetLastError()));
  const DWORD openFlags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  hop.handle = InternetHandle(::WinHttpOpenRequest(hop.connection.get(), Wide(out.method).c_str(),
                                                   Wide(url.pathQuery).c_str(), nullptr, WINHTTP_NO_REFERER,
                                                   WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
  if (!hop.handle) return Failed(ErrorText(::GetLastError()));
  hop.call = std::make_shared<Call>();
  if (hop.call->done == nullptr) return Failed(ErrorText(::GetLastError()));
  auto* holder = new std::shared_ptr<Call>(hop.call);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!::WinHttpSetOption(hop.handle.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD err = ::GetLastError();
    delete holder;  // no callback knows it
    return Failed(ErrorText(err));
  }
  // From here on the handle is closed before `call` can be touched by
  // anyone else, whichever way this hop ends.
  return Status::OK();
}

// Where WinHTTP keeps its idle connections is its own affair (wine keeps
// one pool for the whole process, whatever the session), so closing a
// session does not reliably close them. A connection to anything but this
// machine may have been opened over a route that no longer holds (the
// machine's own network, before the tunnel came up): it is never kept.
bool KeepsConnection(const Url& url) {
  if (url.host == "localhost" || url.host.ends_with(".localhost")) return true;
  const std::optional<IPAddress> ip = ParseIPAddress(url.host);
  return ip && ip->IsLoopback();
}

Status SetHopOptions(HINTERNET handle, const Session& session, long remainingMs, const Headers& headers,
                     bool keepConnection) {
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!keepConnection) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // Windows before 8.1 lacks it; the answer then simply comes uncompressed.
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
  if (!session.proxyUser.empty()) {
    ::WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(session.proxyUser.data()),
                       static_cast<DWORD>(session.proxyUser.size()));
    ::WinHttpSetOption(handle, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(session.proxyPassword.data()),
                       static_cast<DWORD>(session.proxyPassword.size()));
  }
  // The rest of the one limit for every phase of this hop; 0 is no limit.
  const int phaseMs = remainingMs > 0 ? static_cast<int>(std::min<long>(remainingMs, 0x7fffffff)) : 0;
  ::WinHttpSetTimeouts(handle, phaseMs, phaseMs, phaseMs, phaseMs);
  DWORD responseMs = phaseMs == 0 ? INFINITE : static_cast<DWORD>(phaseMs);
  ::WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs, sizeof responseMs);

  std::wstring headerLines;
  for (const auto& [name, value] : headers) headerLines += Wide(name + ": " + value + "\r\n");
  if (!headerLines.empty() && !::WinHttpAddRequestHeaders(handle, headerLines.c_str(), static_cast<DWORD>(-1),
                                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Failed(ErrorText(::GetLastError()));
  }
  return Status::OK();
}

class WinHttpClient final : public HttpClient {
 public:
  // One session goes direct; each proxy the variables name gets a session
  // of its own, so a request goes through a proxy exactly when its session
  // says so. The variables are read once, here. Without any, requests take
  // the system's proxy (Settings, a PAC file or WPAD), as every other
  // program of the user does, since networks that need one have no other.
  explicit WinHttpClient(ClientOptions options)
      : options_(options), proxy_(ProxyConfig::FromEnvironment()), sessions_(OpenSessions()) {
    system_ = !proxy_.NamesAProxy();
    if (system_) {
      // A PAC file is fetched and run synchronously; its own session, with
      // limits, so that a silent PAC server cannot hold a call for long.
      resolver_ = InternetHandle(
          ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      if (resolver_) ::WinHttpSetTimeouts(resolver_.get(), kPacLimitMs, kPacLimitMs, kPacLimitMs, kPacLimitMs);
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

  // Connections to other machines are never kept (KeepsConnection); those
  // to this one go with their session where WinHTTP pools per session. The
  // old sessions close with the last call that still uses them.
  void DropConnections() override {
    std::shared_ptr<const Sessions> fresh = OpenSessions();
    std::shared_ptr<const Sessions> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(sessions_, std::move(fresh));
    }
    // Closing handles may touch the network: done after unlocking.
    old.reset();
  }

 private:
  Result<Response> Exchange(const Request& request, const std::stop_token& cancel);
  // The session for the hop's address: direct or through its proxy.
  Result<const Session*> SessionFor(const Sessions& sessions, const Url& url) const;
  // Reads the answer's body into `response` or hands it to the request's
  // onBody; only a cancellation is an error, a failure just leaves the body
  // incomplete.
  Status ReadBody(Call& call, HINTERNET handle, HANDLE cancelled, Clock::time_point deadline,
                  const Request& request, Response& response) const;

  const ClientOptions options_;
  const ProxyConfig proxy_;
  // One session goes direct; each proxy the variables name gets a session
  // of its own, so a request goes through a proxy exactly when its session
  // says so. The variables are read once, at construction.
  std::shared_ptr<Sessions> OpenSessions() const {
    auto out = std::make_shared<Sessions>();
    out->direct = OpenSession();
    for (const std::string& value : {proxy_.httpProxy, proxy_.httpsProxy}) {
      if (value.empty() || out->proxies.count(value) != 0) continue;
      Result<Proxy> parsed = ParseProxy(value);
      if (!parsed.ok()) {
        Session unusable;
        unusable.broken = parsed.status();
        out->proxies.emplace(value, std::move(unusable));
      } else {
        out->proxies.emplace(value, OpenSession(*parsed));
      }
    }
    return out;
  }
  std::shared_ptr<const Sessions> CurrentSessions() {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_;
  }

  std::mutex mu_;
  // WinHTTP handles may be used from any thread; a call keeps the set it
  // began with for all its hops.
  std::shared_ptr<const Sessions> sessions_;  // guarded by mu_
  bool system_ = false;     // no variable names a proxy; set once, at construction
  InternetHandle resolver_;  // finds the system's proxy for a URL
  // One session for each proxy the system's settings have named so far, by
  // proxy and bypass list; never removed, so a pointer stays valid. Their
  // connections are never kept (KeepsConnection), so a drop need not renew them.
  mutable Mutex systemMu_;
  mutable std::map<std::wstring, std::unique_ptr<Session>> systemSessions_ GUARDED_BY(systemMu_);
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

// One step of a hop: start it, then wait for its completion.
template <typename Start>
Status Step(Call& call, HANDLE cancelled, Clock::time_point deadline, DWORD want, Start&& start) {
  if (!start()) return Failed(ErrorText(::GetLastError()));
  switch (Await(call, cancelled, deadline)) {
    case Waited::kCancelled:
      return Status::Error("HTTP request cancelled");
    case Waited::kOvertime:
      return Failed("time limit reached");
    case Waited::kDone:
      break;
  }
  std::lock_guard lock(call.mu);
  if (call.status == want) return Status::OK();
  if (call.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Failed(ErrorText(call.error));
  return Failed("unexpected WinHTTP event " + std::to_string(call.status));
}

// Where the hop's answer is a redirect to follow: true, with `out` changed
// for the next hop. False where the answer is the final one.
Result<bool> FollowRedirect(HINTERNET handle, DWORD status, int redirects, const Url& origin, Outgoing& out) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return false;
  std::wstring location(bytes / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  location.resize(bytes / sizeof(wchar_t));
  if (redirects == kMaxRedirects) return Failed("stopped after 10 redirects");
  Result<Url> next = Resolve(out.url, Narrow(location));
  if (!next.ok()) return next.status();
  if (!next->SameOrigin(origin)) {
    // Credentials are for the origin they were given to.
    DropHeaders(out.headers, {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
  }
  if (status != 307 && status != 308) {
    if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
    out.body.clear();
    DropHeaders(out.headers, {"Content-Type", "Content-Length"});
  }
  out.url = std::move(*next);
  return true;
}

Result<const Session*> WinHttpClient::SessionFor(const Sessions& sessions, const Url& url) const {
  const Session* session = &sessions.direct;
  if (system_) {
    if (IsLoopbackTarget(url.host)) return session;
    std::optional<SystemProxy> proxy =
        SystemProxyFor(resolver_.get(), Wide(url.scheme + "://" + url.Authority() + url.pathQuery));
    if (proxy) {
      MutexLock lock(systemMu_);
      std::unique_ptr<Session>& found = systemSessions_[proxy->proxy + L'\n' + proxy->bypass];
      if (!found) found = std::make_unique<Session>(OpenSession(&proxy->proxy, &proxy->bypass));
      session = found.get();
    }
  } else if (std::string p = proxy_.ProxyFor(url.scheme, url.host, url.port); !p.empty()) {
    auto it = sessions.proxies.find(p);
    if (it == sessions.proxies.end()) return Failed("no session for proxy");
    session = &it->second;
  }
  if (!session->broken.ok()) return session->broken;
  return session;
}

Status WinHttpClient::ReadBody(Call& call, HINTERNET handle, HANDLE cancelled, Clock::time_point deadline,
                               const Request& request, Response& response) const {
  call.readBuffer.resize(kReadChunk);
  std::size_t received = 0;  // body bytes kept or handed on
  for (;;) {
    // Asking what has arrived first, then reading just that, never waits
    // for more than the server has sent (a read of a whole buffer may).
    Status read = Step(call, cancelled, deadline, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE,
                       [&] { return ::WinHttpQueryDataAvailable(handle, nullptr); });
    DWORD available = 0;
    if (read.ok()) {
      {
        std::lock_guard lock(call.mu);
        available = std::min(call.bytes, kReadChunk);
      }
      if (available == 0) break;  // the end of the body
      read = Step(call, cancelled, deadline, WINHTTP_CALLBACK_STATUS_READ_COMPLETE,
                  [&] { return ::WinHttpReadData(handle, call.readBuffer.data(), available, nullptr); });
    }
    if (!read.ok()) {
      // A cancellation is never an answer; a failure after the headers is.
      if (::WaitForSingleObject(cancelled, 0) == WAIT_OBJECT_0) return Status::Error("HTTP request cancelled");
      response.bodyComplete = false;
      break;
    }
    DWORD got = 0;
    {
      std::lock_guard lock(call.mu);
      got = call.bytes;
    }
    if (got == 0) break;
    std::size_t take = got;
    const bool cut = options_.maxBodyBytes != 0 && received + take > options_.maxBodyBytes;
    if (cut) take = options_.maxBodyBytes - received;
    if (request.onBody) {
      if (take != 0) request.onBody(std::string_view(call.readBuffer.data(), take));
    } else {
      response.body.append(call.readBuffer.data(), take);
    }
    received += take;
    if (cut) {
      response.bodyComplete = false;
      break;
    }
  }
  return Status::OK();
}

Result<Response> WinHttpClient::Exchange(const Request& request, const std::stop_token& cancel) {
  if (Status checked = CheckRequest(request); !checked.ok()) return checked;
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

  Result<Url> first = ParseUrl(request.url);
  if (!first.ok()) return first.status();
  const Url origin = *first;
  // Declared before the hops, so their handles close before the sessions.
  const std::shared_ptr<const Sessions> sessions = CurrentSessions();
  Outgoing out{request.method, origin, request.body, request.headers};

  for (int redirects = 0;; ++redirects) {
    long remainingMs = 0;
    if (deadline != Clock::time_point::max()) {
      remainingMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (remainingMs <= 0) return Failed("time limit reached");
    }

    Result<const Session*> session = SessionFor(*sessions, out.url);
    if (!session.ok()) return session.status();
    Hop hop;
    if (Status opened = OpenHop(hop, **session, out); !opened.ok()) return opened;
    const HINTERNET handle = hop.handle.get();
    Call& call = *hop.call;
    if (Status set = SetHopOptions(handle, **session, remainingMs, out.headers, KeepsConnection(out.url)); !set.ok()) return set;

    call.sendBody = out.body;
    const bool sendsBody = out.method == "POST" || !out.body.empty();
    const DWORD bodySize = static_cast<DWORD>(call.sendBody.size());
    Status sent = Step(call, cancelled, deadline, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, [&] {
      return ::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  sendsBody && bodySize > 0 ? call.sendBody.data() : WINHTTP_NO_REQUEST_DATA,
                                  bodySize, bodySize, 0);
    });
    if (!sent.ok()) return sent;
    Status answered = Step(call, cancelled, deadline, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                           [&] { return ::WinHttpReceiveResponse(handle, nullptr); });
    if (!answered.ok()) return answered;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Failed(ErrorText(::GetLastError()));
    }
    Result<bool> redirected = FollowRedirect(handle, status, redirects, origin, out);
    if (!redirected.ok()) return redirected.status();
    if (*redirected) continue;

    Response response;
    response.status = static_cast<long>(status);
    if (Status read = ReadBody(call, handle, cancelled, deadline, request, response); !read.ok()) return read;
    return response;
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace kestrelon::net
