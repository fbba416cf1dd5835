// Relay mode: see relay.h. Test equipment, like the rest of the stand-in:
// objects handed to the shell live until the process ends.
// winsock2 before windows.h (which relay.h brings), or the old winsock comes in.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "relay.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using nlohmann::json;
namespace wv = kestrelon::webview2;

namespace standin {
namespace {

std::mutex sendMu;
SOCKET peer = INVALID_SOCKET;  // guarded by sendMu once the relay has started

std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

LPWSTR TaskString(const std::string& s) {
  std::wstring w = Wide(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Sends one line whole; a peer that has gone takes nothing more.
void SendLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(sendMu);
  if (peer == INVALID_SOCKET) return;
  std::string data = line + "\n";
  for (std::size_t sent = 0; sent < data.size();) {
    int n = ::send(peer, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) {
      ::closesocket(peer);
      peer = INVALID_SOCKET;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

struct MessageArgs {
  const wv::ICoreWebView2WebMessageReceivedEventArgsVtbl* lpVtbl;
  json value;
  std::string source;
};

}  // namespace

int RelayPort() {
  char buffer[16];
  DWORD n = ::GetEnvironmentVariableA("KESTRELON_STANDIN_RELAY", buffer, sizeof(buffer));
  if (n == 0 || n >= sizeof(buffer)) return 0;
  int port = std::atoi(buffer);
  return port > 0 && port < 65536 ? port : 0;
}

bool StartRelay(int port, const ServedPage& page, std::function<void(json, std::string)> deliver,
                std::function<void(json)> log) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    log({{"relay", "cannot reach the peer"}, {"port", port}, {"error", ::WSAGetLastError()}});
    ::closesocket(s);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(sendMu);
    peer = s;
  }
  SendLine(json{{"page",
                 {{"uri", page.uri},
                  {"status", page.status},
                  {"reason", page.reason},
                  {"headers", page.headers},
                  {"body64", Base64(page.body)}}}}
               .dump());
  log({{"relay", "connected"}, {"port", port}});

  std::thread([s, deliver = std::move(deliver), log = std::move(log)] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      int n = ::recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        json m = json::parse(line, nullptr, false);
        if (!m.is_object() || !m.contains("message") || (m.contains("source") && !m["source"].is_string())) {
          log({{"relay", "not a message"}, {"line", line.substr(0, 200)}});
          continue;
        }
        deliver(m["message"], m.value("source", std::string()));
      }
    }
    log({{"relay", "the peer went away"}});
  }).detach();
  return true;
}

void RelayPosted(const std::string& jsonText) { SendLine("{\"posted\":" + jsonText + "}"); }

// Microsoft's reference, ICoreWebView2WebMessageReceivedEventArgs: Source is
// "the URI of the document that sent this web message"; TryGetWebMessageAsString
// fails with E_INVALIDARG when the posted value is not a string.
wv::ICoreWebView2WebMessageReceivedEventArgs* NewWebMessage(json value, std::string source) {
  static wv::ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
    wv::ICoreWebView2WebMessageReceivedEventArgsVtbl v{};
    v.unknown.QueryInterface = [](wv::ICoreWebView2WebMessageReceivedEventArgs* self, REFIID iid,
                                  void** out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      if (IsEqualIID(iid, IID_IUnknown) ||
          IsEqualIID(iid, wv::facts::ICoreWebView2WebMessageReceivedEventArgs::iid)) {
        *out = self;
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    };
    v.unknown.AddRef = v.unknown.Release = [](wv::ICoreWebView2WebMessageReceivedEventArgs*) -> ULONG {
      return 2;
    };
    v.get_Source = [](wv::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<MessageArgs*>(self)->source);
      return S_OK;
    };
    v.get_WebMessageAsJson = [](wv::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      *out = TaskString(reinterpret_cast<MessageArgs*>(self)->value.dump());
      return S_OK;
    };
    v.TryGetWebMessageAsString = [](wv::ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* out) -> HRESULT {
      const json& posted = reinterpret_cast<MessageArgs*>(self)->value;
      if (!posted.is_string()) {
        *out = nullptr;
        return E_INVALIDARG;
      }
      *out = TaskString(posted.get<std::string>());
      return S_OK;
    };
    return v;
  }();
  return reinterpret_cast<wv::ICoreWebView2WebMessageReceivedEventArgs*>(
      new MessageArgs{&table, std::move(value), std::move(source)});
}

}  // namespace standin
