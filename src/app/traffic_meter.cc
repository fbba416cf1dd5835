// The traffic meter: once a second it asks the engine's control interface for
// its byte totals, turns them into rates, keeps the totals running across
// engine restarts and posts each new figure as a "traffic" event.
#include "app/traffic_meter.h"

#include <limits>
#include <string>

#include "app/ticker.h"
#include "engine/traffic_answer.h"
#include "engine/singbox_manager.h"
#include "engine/tune_config.h"
#include "net/http_client.h"
#include "platform/tcp_owner.h"

namespace kestrelon::app {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An answer lists every open connection; this allows some 150,000 of them.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;
// A long connections list read 16 KiB at a time cost some 40 % more CPU
// than read 256 KiB at a time, most of it in the kernel, for 0.3 MiB more
// memory.
constexpr std::size_t kReceiveBufferBytes = 256u << 10;

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? kMax : kMin;
  return diff;
}

// Bytes per second, truncated toward zero; never negative.
std::int64_t Rate(std::int64_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / seconds;
  if (!(rate > 0)) return 0;
  // 2^63 itself does not fit; anything from there on is the largest rate.
  if (rate >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(rate);
}

}  // namespace

void foldTrafficSample(trafficState& t, std::int64_t up, std::int64_t down,
                       std::chrono::steady_clock::time_point now, std::int64_t engine) {
  // A new engine process counts from zero: keep what the old one counted.
  // Falling totals alone miss a restart when the new engine has counted past
  // the old one's figure before its first sample (a reload under load).
  const bool otherEngine = engine != 0 && t.engine != 0 && engine != t.engine;
  if (otherEngine || up < t.curUp || down < t.curDown) {
    t.accUp = SaturatingAdd(t.accUp, t.curUp);
    t.accDown = SaturatingAdd(t.accDown, t.curDown);
    t.seeded = false;
  }
  if (engine != 0) t.engine = engine;
  t.curUp = up;
  t.curDown = down;
  if (t.seeded) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t.prevAt).count();
    const double elapsed =
        static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    // Two answers close together would give a rate from a sliver of time.
    if (elapsed > 0.2) {
      t.upBps = Rate(SaturatingSub(up, t.prevUp), elapsed);
      t.downBps = Rate(SaturatingSub(down, t.prevDown), elapsed);
    }
  }
  t.prevUp = up;
  t.prevDown = down;
  t.prevAt = now;
  t.seeded = true;
}

TrafficInfo trafficSnapshot(const trafficState& t) {
  return TrafficInfo{t.upBps, t.downBps, SaturatingAdd(t.curUp, t.accUp), SaturatingAdd(t.curDown, t.accDown)};
}

TrafficInfo App::Traffic() {
  std::lock_guard<std::mutex> lock(mu_);
  return trafficSnapshot(traffic_);
}

void App::emitTraffic() {
  ShellContext* ctx = ctx_.load(std::memory_order_acquire);
  if (ctx == nullptr) return;
  ctx->PostEvent("traffic", Traffic().ToJson());
}

void App::startTraffic() {
  stopTraffic();
  std::stop_source run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    trafficCancel_ = run;
    traffic_ = trafficState{};
  }
  emitTraffic();
  // A meter that cannot start shows zero rates, as one whose samples fail.
  (void)tasks_.Spawn(
      [this, run](std::stop_token stop) {
        auto client = net::NewHttpClient({.timeout = opts_.trafficTimeout,
                                          .maxBodyBytes = kMaxAnswerBytes,
                                          .receiveBufferBytes = kReceiveBufferBytes});
        Ticker ticker(opts_.trafficInterval);
        while (ticker.Wait(stop)) pollTraffic(*client, run);
      },
      run);
}

void App::stopTraffic() {
  std::optional<std::stop_source> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run.swap(trafficCancel_);
    traffic_.upBps = 0;
    traffic_.downBps = 0;
  }
  if (!run) return;
  // Ends the loop at its next wait and cuts short a request in flight, whose
  // outcome the run check would discard anyway.
  run->request_stop();
  emitTraffic();
}

void App::pollTraffic(net::HttpClient& client, const std::stop_source& run) {
  // The port is fixed and anyone may bind it first: the secret goes only to
  // our engine, and an answer counts only if the engine still holds the port.
  const std::int64_t engine = sb_->Pid();
  if (!controllerIsEngine()) {
    trafficSampleFailed(run);
    return;
  }
  net::Request request{.method = "GET", .url = std::string("http://") + engine::kControllerAddress + "/connections"};
  if (!controllerSecret_.empty()) request.headers.emplace_back("Authorization", "Bearer " + controllerSecret_);
  // The answer is read as it arrives and never kept: with tens of thousands
  // of connections listed it runs to megabytes, of which two numbers count.
  engine::TrafficAnswerStream answer;
  request.onBody = [&answer](std::string_view piece) { answer.Feed(piece); };
  auto res = client.Do(request, run.get_token());
  if (!res.ok() || !controllerIsEngine() || sb_->Pid() != engine) {
    trafficSampleFailed(run);
    return;
  }
  // The status is not looked at: an error answer that is an object counts
  // as one without totals. A body cut short reads only if its first value
  // was complete.
  auto totals = answer.Result();
  if (!totals) return;
  if (applyTrafficSample(run, totals->UploadTotal, totals->DownloadTotal, std::chrono::steady_clock::now(), engine)) {
    emitTraffic();
  }
}

bool App::controllerIsEngine() {
  std::int64_t owner = sb_->Pid();
  if (owner == 0) return false;
  if (opts_.controllerOwner) owner = opts_.controllerOwner(owner);
  const std::string address = engine::kControllerAddress;
  const auto colon = address.rfind(':');
  return platform::TcpListenerOwnedBy(address.substr(0, colon), std::stoi(address.substr(colon + 1)), owner);
}

void App::trafficSampleFailed(const std::stop_source& run) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!trafficCancel_ || *trafficCancel_ != run) return;
    traffic_.upBps = 0;
    traffic_.downBps = 0;
    traffic_.seeded = false;
  }
  emitTraffic();
}

bool App::applyTrafficSample(const std::stop_source& run, std::int64_t up, std::int64_t down,
                             std::chrono::steady_clock::time_point now, std::int64_t engine) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!trafficCancel_ || *trafficCancel_ != run) return false;
  foldTrafficSample(traffic_, up, down, now, engine);
  return true;
}

}  // namespace kestrelon::app
