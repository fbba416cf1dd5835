// HttpClient on libcurl's multi interface: the wait for the network happens in
// curl_multi_poll, which curl_multi_wakeup interrupts from any thread, so a
// cancellation ends a call at once even while the server stays silent.
//
// Redirects are followed here rather than by curl, so that each hop gets the
// proxy its own URL calls for and the rest of the one time limit.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/header_text.h"
#include "net/http_client.h"
#include "net/proxy_config.h"

#ifndef KESTRELON_VERSION
#define KESTRELON_VERSION "0"
#endif

namespace kestrelon::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Idle connection sets kept for reuse; more only while calls overlap.
constexpr std::size_t kMaxIdleSessions = 4;
constexpr const char* kUserAgent = "Kestrelon/" KESTRELON_VERSION;

bool CurlReady() {
  // Function-local static: initialised exactly once, thread-safe.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

struct Target {
  std::string scheme;
  std::string host;  // without brackets
  int port = 0;
  bool operator==(const Target&) const = default;
};

Result<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Status::Error("HTTP request failed: out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Status::Error("HTTP request failed: not a valid URL");
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
  };
  Target t;
  t.scheme = Lower(part(CURLUPART_SCHEME, 0));
  if (t.scheme != "http" && t.scheme != "https") {
    return Status::Error("HTTP request failed: unsupported URL scheme");
  }
  t.host = Lower(part(CURLUPART_HOST, 0));
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return Status::Error("HTTP request failed: URL without host");
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.port = port.empty() ? 0 : std::atoi(port.c_str());
  return t;
}

// What one transfer (one redirect hop) collects through curl's callbacks.
struct Hop {
  std::string body;
  std::size_t maxBody = 0;
  // Where the body goes instead of `body`, unless it is a redirect's.
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t sunk = 0;  // bytes handed to the sink
  long status = 0;           // of the header block being read
  bool headersDone = false;  // a final (non-1xx) header block has ended
  char error[CURL_ERROR_SIZE] = {};
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block: 1xx interim answers come before the final one.
    hop->headersDone = false;
    hop->status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        hop->status = hop->status * 10 + (line[i] - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (hop->status >= 200) hop->headersDone = true;
  }
  return len;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * count;
  // No exception may unwind through curl's C frames; a short count makes
  // curl end the transfer with a write error instead.
  try {
    if (hop->sink != nullptr && !IsRedirect(hop->status)) {
      std::size_t take = len;
      if (hop->maxBody != 0 && hop->sunk + len > hop->maxBody) take = hop->maxBody - hop->sunk;
      if (take != 0) (*hop->sink)(std::string_view(data, take));
      hop->sunk += take;
      return take == len ? len : 0;
    }
    if (hop->maxBody != 0 && hop->body.size() + len > hop->maxBody) {
      hop->body.append(data, hop->maxBody - hop->body.size());
      return 0;
    }
    hop->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

// A multi handle with the one easy handle it drives. Connections stay in the
// multi handle's cache between calls, which is what makes reuse work.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::uint64_t generation = 0;  // the client's generation when it was made
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

void DropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) {
                                 return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
                                   return EqualsNoCase(h.first, n);
                                 });
                               }),
                headers.end());
}

Status Failed(const Hop& hop, CURLcode code) {
  return Status::Error(std::string("HTTP request failed: ") +
                       (hop.error[0] != '\0' ? hop.error : curl_easy_strerror(code)));
}

// What the next hop sends: the request as given, then as redirects change it.
struct Outgoing {
  std::string method;
  std::string url;
  std::string body;
  Headers headers;
};

Status CheckRequest(const Request& request) {
  if (!CurlReady()) return Status::Error("HTTP request failed: libcurl could not start");
  if (!IsToken(request.method)) return Status::Error("HTTP request failed: invalid method");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasLineBreak(value)) return Status::Error("HTTP request failed: invalid header");
  }
  return Status::OK();
}

// The header lines of one hop; false when out of memory.
bool AddHeaderLines(const Outgoing& out, HeaderList& lines) {
  bool listOk = true;
  for (const auto& [name, value] : out.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    listOk = listOk && lines.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool sendsBody = out.method == "POST" || !out.body.empty();
  // curl would add a form Content-Type to a body, and Expect to a large one.
  if (sendsBody && !HasHeader(out.headers, "Content-Type")) listOk = listOk && lines.Add("Content-Type:");
  if (!HasHeader(out.headers, "Expect")) listOk = listOk && lines.Add("Expect:");
  return listOk;
}

// Where the hop's answer is a redirect to follow: true, with `out` changed
// for the next hop. False where the answer is the final one.
Result<bool> FollowRedirect(CURL* e, long status, int redirects, const Target& origin, Outgoing& out) {
  if (!IsRedirect(status)) return false;
  char* location = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return false;
  if (redirects == kMaxRedirects) return Status::Error("HTTP request failed: stopped after 10 redirects");
  std::string next = location;
  Result<Target> nextTarget = ParseTarget(next);
  if (!nextTarget.ok()) return nextTarget.status();
  if (!(*nextTarget == origin)) {
    // Credentials are for the origin they were given to.
    DropHeaders(out.headers, {"Authorization", "Proxy-Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
  }
  if (status != 307 && status != 308) {
    if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
    out.body.clear();
    DropHeaders(out.headers, {"Content-Type", "Content-Length"});
  }
  out.url = std::move(next);
  return true;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(ClientOptions options)
      : options_(options), proxy_(ProxyConfig::FromEnvironment()) {}

  Result<Response> Do(const Request& request, std::stop_token cancel) override {
    try {
      return Exchange(request, cancel);
    } catch (const std::exception& e) {
      return Status::Error(std::string("HTTP request failed: ") + e.what());
    } catch (...) {
      return Status::Error("HTTP request failed");
    }
  }

  void DropConnections() override {
    std::vector<std::unique_ptr<Session>> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;
      old.swap(idle_);
    }
    // Closing connections may touch the network: done after unlocking.
    old.clear();
  }

 private:
  // Outcome of driving one transfer to its end.
  struct HopEnd {
    CURLcode code = CURLE_OK;
    bool cancelled = false;
    bool overtime = false;
    Status broken;  // the multi interface itself failed
  };

  Result<Response> Exchange(const Request& request, const std::stop_token& cancel);
  // Points the handle at one hop, which it reads from and writes to.
  void SetHopOptions(CURL* e, Hop& hop, const Outgoing& out, const std::string& proxy, long remainingMs,
                     const HeaderList& lines) const;
  HopEnd Drive(Session& session, const std::stop_token& cancel, Clock::time_point deadline);

  std::unique_ptr<Session> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Session> s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Session>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    s->generation = generation_;
    return s;
  }

  void Give(std::unique_ptr<Session> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A session made before the last DropConnections holds connections
      // that may run outside the current route.
      if (s->generation == generation_ && idle_.size() < kMaxIdleSessions) {
        idle_.push_back(std::move(s));
        return;
      }
    }
    // Closing its connections may touch the network: done after unlocking.
    s.reset();
  }

  const ClientOptions options_;
  const ProxyConfig proxy_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // guarded by mu_
  std::uint64_t generation_ = 0;                 // guarded by mu_
};

CurlHttpClient::HopEnd CurlHttpClient::Drive(Session& session, const std::stop_token& cancel,
                                             Clock::time_point deadline) {
  HopEnd end;
  if (CURLMcode mc = curl_multi_add_handle(session.multi, session.easy); mc != CURLM_OK) {
    end.broken = Status::Error(std::string("HTTP request failed: ") + curl_multi_strerror(mc));
    return end;
  }
  for (;;) {
    if (cancel.stop_requested()) {
      end.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(session.multi, &running);
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(session.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == session.easy) {
        end.code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mc == CURLM_OK) {
      // curl keeps its own timer for the limit; this is the backstop.
      auto now = Clock::now();
      if (now >= deadline) {
        end.overtime = true;
        break;
      }
      // Long waits are fine: curl shortens them for its own timers, and a
      // cancellation interrupts them through curl_multi_wakeup.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      mc = curl_multi_poll(session.multi, nullptr, 0, static_cast<int>(std::min<long long>(wait, 30000)),
                           nullptr);
    }
    if (mc != CURLM_OK) {
      end.broken = Status::Error(std::string("HTTP request failed: ") + curl_multi_strerror(mc));
      break;
    }
  }
  // Removing an unfinished transfer aborts it and closes its connection.
  curl_multi_remove_handle(session.multi, session.easy);
  return end;
}

void CurlHttpClient::SetHopOptions(CURL* e, Hop& hop, const Outgoing& out, const std::string& proxy,
                                   long remainingMs, const HeaderList& lines) const {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error);
  curl_easy_setopt(e, CURLOPT_URL, out.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
  // A time limit or cancellation during a name lookup must not wait for the
  // resolver thread to finish.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Not "" (everything curl knows): offered brotli, some servers spend far
  // more time compressing a large answer than sending it would take.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // Set explicitly even when empty, so curl never reads the proxy
  // variables itself (it ignores HTTP_PROXY and has its own NO_PROXY rules).
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  if (remainingMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remainingMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  if (options_.receiveBufferBytes != 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receiveBufferBytes));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  if (out.method == "HEAD" && out.body.empty()) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (out.method == "GET" && out.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // CURLOPT_POST rather than a custom "POST", so that curl itself does not
    // carry the method into a later request.
    if (out.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, out.body.data());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.get());
}

Result<Response> CurlHttpClient::Exchange(const Request& request, const std::stop_token& cancel) {
  if (Status checked = CheckRequest(request); !checked.ok()) return checked;
  if (cancel.stop_requested()) return Status::Error("HTTP request cancelled");

  const Clock::time_point deadline =
      options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();

  std::unique_ptr<Session> session = Take();
  if (!session) return Status::Error("HTTP request failed: out of memory");
  // Destroyed before the session goes back to the pool, so no wakeup comes
  // from this call once it has returned (stop_callback waits for a running one).
  struct Lease {
    CurlHttpClient* client;
    std::unique_ptr<Session>* session;
    bool keep = true;  // false once the session is in a state not worth reusing
    ~Lease() {
      if (keep) client->Give(std::move(*session));
    }
  } lease{this, &session};
  CURLM* const multi = session->multi;
  std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });

  Outgoing out{request.method, request.url, request.body, request.headers};
  Target origin;

  for (int redirects = 0;; ++redirects) {
    Result<Target> target = ParseTarget(out.url);
    if (!target.ok()) return target.status();
    if (redirects == 0) origin = *target;

    long remainingMs = 0;
    if (deadline != Clock::time_point::max()) {
      remainingMs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (remainingMs <= 0) return Status::Error("HTTP request failed: time limit reached");
    }

    Hop hop;
    hop.maxBody = options_.maxBodyBytes;
    if (request.onBody) hop.sink = &request.onBody;
    const std::string proxy = proxy_.ProxyFor(target->scheme, target->host, target->port);

    HeaderList lines;
    if (!AddHeaderLines(out, lines)) return Status::Error("HTTP request failed: out of memory");

    CURL* e = session->easy;
    curl_easy_reset(e);  // keeps the connection and DNS caches
    // The handle points at `hop` and `lines`; unhook it before they go.
    struct Unhook {
      CURL* e;
      ~Unhook() { curl_easy_reset(e); }
    } unhook{e};
    SetHopOptions(e, hop, out, proxy, remainingMs, lines);

    HopEnd end = Drive(*session, cancel, deadline);
    if (!end.broken.ok()) {
      lease.keep = false;
      return end.broken;
    }
    if (end.cancelled) return Status::Error("HTTP request cancelled");
    if (!hop.headersDone) {
      if (end.overtime) return Status::Error("HTTP request failed: time limit reached");
      return Failed(hop, end.code == CURLE_OK ? CURLE_RECV_ERROR : end.code);
    }
    const bool complete = end.code == CURLE_OK && !end.overtime;

    Result<bool> redirected = FollowRedirect(e, hop.status, redirects, origin, out);
    if (!redirected.ok()) return redirected.status();
    if (*redirected) continue;

    Response response;
    response.status = hop.status;
    if (hop.sink != nullptr) {
      // A redirect's body was kept in case it turned out to be the answer.
      if (!hop.body.empty()) (*hop.sink)(hop.body);
    } else {
      response.body = std::move(hop.body);
    }
    response.bodyComplete = complete;
    return response;
  }
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options) {
  CurlReady();  // here rather than in the first call, which may be timed
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace kestrelon::net
