// One traffic sample: receiving the engine's counters answer over loopback
// and picking out its two totals, for answers listing 1,000, 10,000 and
// 50,000 connections. Beside it, for scale: receiving alone, picking out
// alone, and one plain memchr pass over the same bytes. The goal is that
// picking out the totals costs no more than receiving the answer does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/traffic_answer.h"
#include "support/traffic_answer_reader.h"
#include "fake-engine/traffic_answer.h"
#include "net/http_client.h"

namespace {

using namespace std::chrono_literals;

// The body the stand-in engine serves for `connections` open connections.
const std::string& Body(std::int64_t connections) {
  static std::mutex mu;
  static std::map<std::int64_t, std::string> bodies;
  std::lock_guard<std::mutex> lock(mu);
  auto it = bodies.find(connections);
  if (it == bodies.end()) {
    fake_engine::TrafficAnswer answer(connections, "2024-05-01T12:00:00.000000000Z");
    it = bodies.emplace(connections, answer.Body(123456789012, 987654321098)).first;
  }
  return it->second;
}

// A loopback server answering GET /connections?n=N with Body(N) over
// keep-alive connections, uncompressed and with TCP_NODELAY, as the engine's
// control interface does. Written on plain sockets so that no library's
// compression or buffering sits between the bytes and the client.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("traffic_bench: listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        std::thread(Serve, conn).detach();
      }
    }).detach();
  }
  std::string url(std::int64_t n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/connections?n=" + std::to_string(n);
  }

 private:
  static void Serve(int conn) {
    int yes = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(conn);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const std::size_t q = head.find("?n=");
      const std::string& body = Body(q == std::string::npos ? 0 : std::atoll(head.c_str() + q + 3));
      const std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n";
      if (!SendAll(conn, headers) || !SendAll(conn, body)) {
        ::close(conn);
        return;
      }
    }
  }
  static bool SendAll(int conn, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
      ssize_t n = ::send(conn, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
};

Server& TheServer() {
  static Server* server = new Server;  // lives until the program ends
  return *server;
}

// The meter's own client: 2 s per exchange.
std::unique_ptr<kestrelon::net::HttpClient> MeterClient() {
  return kestrelon::net::NewHttpClient({.timeout = 2s, .maxBodyBytes = 256u << 20, .receiveBufferBytes = 256u << 10});
}

void BM_Receive(benchmark::State& state) {
  Body(state.range(0));  // built before the clock runs
  const std::string url = TheServer().url(state.range(0));
  auto client = MeterClient();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client->Do({.method = "GET", .url = url});
    if (!res.ok() || !res->bodyComplete) state.SkipWithError("no answer");
    bytes += res->body.size();
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// As the meter samples: the answer read as it arrives, never kept.
void BM_ReceiveAndExtract(benchmark::State& state) {
  const std::size_t size = Body(state.range(0)).size();
  const std::string url = TheServer().url(state.range(0));
  auto client = MeterClient();
  kestrelon::engine::TrafficAnswerStream stream;
  kestrelon::net::Request request{.method = "GET", .url = url};
  request.onBody = [&stream](std::string_view piece) { stream.Feed(piece); };
  for (auto _ : state) {
    stream.Reset();
    auto res = client->Do(request);
    if (!res.ok() || !res->bodyComplete) state.SkipWithError("no answer");
    auto totals = stream.Result();
    if (!totals || totals->UploadTotal != 123456789012) state.SkipWithError("totals not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The stream over the whole body at once.
void BM_Extract(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  kestrelon::engine::TrafficAnswerStream stream;
  for (auto _ : state) {
    stream.Reset();
    stream.Feed(body);
    auto totals = stream.Result();
    if (!totals || totals->DownloadTotal != 987654321098) state.SkipWithError("totals not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}

// The whole-body reader (simdjson), for comparison.
void BM_ExtractWhole(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  kestrelon::engine::TrafficAnswerReader reader;
  for (auto _ : state) {
    auto totals = reader.Read(body);
    if (!totals || totals->DownloadTotal != 987654321098) state.SkipWithError("totals not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// One plain pass over the bytes: memchr for a byte the answer never holds.
void BM_Memchr(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  for (auto _ : state) {
    const void* hit = std::memchr(body.data(), '\x01', body.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The stream over a saved answer (scripts/bench --keep-answers keeps the
// real engine's), named by KESTRELON_TRAFFIC_ANSWER: the stand-in's answer
// is only a likeness of the real one.
void BM_ExtractSaved(benchmark::State& state, const std::string& body) {
  kestrelon::engine::TrafficAnswerStream stream;
  for (auto _ : state) {
    stream.Reset();
    stream.Feed(body);
    if (!stream.Result()) state.SkipWithError("totals not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}

#define TRAFFIC_SIZES Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Receive)->TRAFFIC_SIZES;
BENCHMARK(BM_ReceiveAndExtract)->TRAFFIC_SIZES;
BENCHMARK(BM_Extract)->TRAFFIC_SIZES;
BENCHMARK(BM_ExtractWhole)->TRAFFIC_SIZES;
BENCHMARK(BM_Memchr)->TRAFFIC_SIZES;

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("KESTRELON_TRAFFIC_ANSWER")) {
    std::string body;
    if (std::FILE* f = std::fopen(path, "rb")) {
      char buf[1 << 16];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
      std::fclose(f);
    } else {
      std::perror(path);
      return 1;
    }
    benchmark::RegisterBenchmark("BM_ExtractSaved", BM_ExtractSaved, body)->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
