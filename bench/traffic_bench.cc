// One traffic sample: receiving the engine's counters answer over loopback
// and picking out its two totals, for answers listing 1,000, 10,000 and
// 50,000 connections. Beside it, for scale: receiving alone, picking out
// alone, and one plain memchr pass over the same bytes. The goal is that
// picking out the totals costs no more than receiving the answer does.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/traffic_answer.h"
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

// A loopback server answering GET /connections?n=N with Body(N), as the
// engine's control interface would.
class Server {
 public:
  Server() {
    server_.set_tcp_nodelay(true);  // as the engine's own server does
    server_.Get("/connections", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(Body(std::stoll(req.get_param_value("n"))), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::int64_t n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/connections?n=" + std::to_string(n);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Server& TheServer() {
  static Server* server = new Server;  // lives until the program ends
  return *server;
}

// The meter's own client: 2 s per exchange.
std::unique_ptr<kestrelon::net::HttpClient> MeterClient() {
  return kestrelon::net::NewHttpClient({.timeout = 2s, .maxBodyBytes = 256u << 20});
}

void BM_Receive(benchmark::State& state) {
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

void BM_ReceiveAndExtract(benchmark::State& state) {
  const std::string url = TheServer().url(state.range(0));
  auto client = MeterClient();
  kestrelon::engine::TrafficAnswerReader reader;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = client->Do({.method = "GET", .url = url});
    if (!res.ok() || !res->bodyComplete) state.SkipWithError("no answer");
    auto totals = reader.ReadInPlace(res->body);
    if (!totals || totals->UploadTotal != 123456789012) state.SkipWithError("totals not read");
    bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Extract(benchmark::State& state) {
  const std::string& body = Body(state.range(0));
  kestrelon::engine::TrafficAnswerReader reader;
  for (auto _ : state) {
    auto totals = reader.Read(body);
    if (!totals || totals->DownloadTotal != 987654321098) state.SkipWithError("totals not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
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

#define TRAFFIC_SIZES Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Receive)->TRAFFIC_SIZES;
BENCHMARK(BM_ReceiveAndExtract)->TRAFFIC_SIZES;
BENCHMARK(BM_Extract)->TRAFFIC_SIZES;
BENCHMARK(BM_Memchr)->TRAFFIC_SIZES;

}  // namespace

BENCHMARK_MAIN();
