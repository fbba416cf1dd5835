// How fast a cancellation ends a call that waits on a silent server, and what
// one small loopback exchange costs (the traffic meter makes one a second).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "net/http_client.h"

namespace kestrelon::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void BM_CancelSilentRequest(benchmark::State& state) {
  // Bound and listening, but never accepting: connections complete and the
  // request is sent, yet not a byte ever comes back.
  httplib::Server silent;
  const int port = silent.bind_to_any_port("127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto client = NewHttpClient(ClientOptions{30s, 0});
  for (auto _ : state) {
    std::stop_source stop;
    Clock::time_point returned;
    bool failed = false;
    std::thread call([&] {
      failed = !client->Do({"GET", url, {}, ""}, stop.get_token()).ok();
      returned = Clock::now();
    });
    std::this_thread::sleep_for(30ms);  // let the call settle into its wait
    const Clock::time_point asked = Clock::now();
    stop.request_stop();
    call.join();
    if (!failed) state.SkipWithError("a cancelled call succeeded");
    state.SetIterationTime(std::chrono::duration<double>(returned - asked).count());
  }
}
BENCHMARK(BM_CancelSilentRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_LoopbackGet(benchmark::State& state) {
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  const std::string answer(state.range(0), 'x');
  svr.Get("/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::yield();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/connections";
  {
    auto client = NewHttpClient(ClientOptions{2s, 0});
    for (auto _ : state) {
      Result<Response> r = client->Do({"GET", url, {}, ""});
      if (!r.ok() || r->body.size() != answer.size()) state.SkipWithError("exchange failed");
    }
  }
  svr.stop();
  thread.join();
}
BENCHMARK(BM_LoopbackGet)->Arg(200)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrelon::net

BENCHMARK_MAIN();
