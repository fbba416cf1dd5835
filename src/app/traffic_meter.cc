// The traffic meter: it follows the engine's traffic stream, a line a second,
// and takes the totals from the engine's connections answer only to re-sync
// (at the stream's start and every minute), since that answer makes the
// engine write out every open connection. An engine that does not serve the
// stream is asked for its totals once a second instead. The totals are kept
// running across engine restarts, and each new figure is posted as a
// "traffic" event.
#include "app/traffic_meter.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <limits>
#include <string>

#include "app/ticker.h"
#include "engine/traffic_answer.h"
#include "engine/traffic_stream.h"
#include "engine/singbox_manager.h"
#include "engine/tune_config.h"
#include "net/http_client.h"
#include "platform/tcp_owner.h"

namespace kestrelon::app {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The engine writes a line of its traffic stream each second.
constexpr std::int64_t kStreamLineNs = 1000000000;
// A stream that breaks this often is given up until the next engine start.
constexpr std::size_t kBreaksToPoll = 3;
constexpr std::chrono::seconds kBreakWindow{60};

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

std::int64_t trafficResyncLine(std::chrono::steady_clock::time_point opened,
                               std::chrono::steady_clock::time_point answered) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(answered - opened).count();
  if (ns <= 0) return 0;
  return (ns - 1) / kStreamLineNs + 1;
}

namespace {

// The engine's totals at the latest line are at least sum + base.
void ResolvePendingResync(trafficStreamState& s) {
  if (!s.pending || s.lines < s.pendingAt) return;
  const std::int64_t up = SaturatingSub(s.pendingUp, s.sumUp);
  const std::int64_t down = SaturatingSub(s.pendingDown, s.sumDown);
  s.baseUp = s.based ? std::max(s.baseUp, up) : up;
  s.baseDown = s.based ? std::max(s.baseDown, down) : down;
  s.based = true;
  s.pending = false;
}

}  // namespace

void foldTrafficLine(trafficState& t, std::int64_t up, std::int64_t down) {
  trafficStreamState& s = t.stream;
  ++s.lines;
  s.sumUp = SaturatingAdd(s.sumUp, up);
  s.sumDown = SaturatingAdd(s.sumDown, down);
  t.upBps = std::max<std::int64_t>(up, 0);
  t.downBps = std::max<std::int64_t>(down, 0);
  ResolvePendingResync(s);
  if (!s.based) return;
  t.curUp = std::max(t.curUp, SaturatingAdd(s.sumUp, s.baseUp));
  t.curDown = std::max(t.curDown, SaturatingAdd(s.sumDown, s.baseDown));
}

void foldTrafficResync(trafficState& t, std::int64_t up, std::int64_t down, std::int64_t engine,
                       std::int64_t atLine) {
  trafficStreamState& s = t.stream;
  const bool known = engine != 0 && t.engine != 0;
  if ((known && engine != t.engine) || (!known && (up < t.curUp || down < t.curDown))) {
    t.accUp = SaturatingAdd(t.accUp, t.curUp);
    t.accDown = SaturatingAdd(t.accDown, t.curDown);
  } else if (s.based && (SaturatingSub(up, s.sumUp) < s.baseUp || SaturatingSub(down, s.sumDown) < s.baseDown)) {
    // Every line read so far ended before the answer was asked for: the
    // stream counted bytes the engine does not have.
    s.based = false;
  }
  if (engine != 0) t.engine = engine;
  t.curUp = up;
  t.curDown = down;
  // A sample's rate base would span the stream; the next sample starts anew.
  t.seeded = false;
  s.pending = true;
  s.pendingAt = atLine;
  s.pendingUp = up;
  s.pendingDown = down;
  ResolvePendingResync(s);
}

TrafficInfo trafficSnapshot(const trafficState& t) {
  return TrafficInfo{t.upBps, t.downBps, SaturatingAdd(t.curUp, t.accUp), SaturatingAdd(t.curDown, t.accDown)};
}

TrafficMeter::TrafficMeter(TrafficMeterOptions options, engine::SingboxManager& engine, std::string controllerSecret,
                           std::function<void()> changed)
    : opts_(std::move(options)),
      engine_(engine),
      secret_(std::move(controllerSecret)),
      changed_(std::move(changed)) {}

template <typename Fold>
bool TrafficMeter::foldForRun(const std::stop_source& run, Fold fold) {
  MutexLock lock(mu_);
  if (!run_ || *run_ != run) return false;
  fold(counters_);
  return true;
}

TrafficInfo TrafficMeter::Snapshot() {
  MutexLock lock(mu_);
  return trafficSnapshot(counters_);
}

void TrafficMeter::Start() {
  Stop();
  std::stop_source run;
  {
    MutexLock lock(mu_);
    run_ = run;
    counters_ = trafficState{};
  }
  changed_();
  // A meter that cannot start shows zero rates, as one whose samples fail.
  (void)tasks_.Spawn([this, run](std::stop_token) { loop(run); }, run);
}

void TrafficMeter::Close() {
  Stop();
  tasks_.StopAndJoin();
}

void TrafficMeter::loop(const std::stop_source& run) {
  auto sampler = net::NewHttpClient(
      {.timeout = opts_.timeout, .maxBodyBytes = kMaxAnswerBytes, .receiveBufferBytes = kReceiveBufferBytes});
  // The stream lasts as long as the engine: no limit on the exchange, and
  // the line watch below instead.
  auto streamer = net::NewHttpClient({});
  const std::stop_token stop = run.get_token();
  // The engine process that does not serve the stream, or not for long:
  // asked once a second until another one starts.
  std::int64_t polled = 0;
  std::int64_t breaksOf = 0;
  std::deque<std::chrono::steady_clock::time_point> breaks;
  Ticker ticker(opts_.interval);
  // The stream opens at once, as its first line takes a second; samples
  // keep to the ticker.
  bool opening = true;
  for (;;) {
    if (!opening && !ticker.Wait(stop)) return;
    const bool first = std::exchange(opening, false);
    const std::int64_t engine = engine_.Pid();
    if (engine == 0 || engine == polled) {
      if (!first) pollTotals(*sampler, run);
      continue;
    }
    switch (followStream(*streamer, *sampler, run, engine)) {
      case StreamEnd::kStopped:
        return;
      case StreamEnd::kNotServed:
        polled = engine;
        break;
      case StreamEnd::kBroken:
        // An engine that went away ends its stream; that is no fault of the stream.
        if (engine_.Pid() == engine) {
          if (breaksOf != engine) breaks.clear();
          breaksOf = engine;
          const auto now = std::chrono::steady_clock::now();
          breaks.push_back(now);
          while (now - breaks.front() > kBreakWindow) breaks.pop_front();
          if (breaks.size() >= kBreaksToPoll) polled = engine;
        }
        sampleFailed(run);
        break;
      case StreamEnd::kUnreachable:
        sampleFailed(run);
        break;
    }
  }
}

TrafficMeter::StreamEnd TrafficMeter::followStream(net::HttpClient& stream, net::HttpClient& resyncClient,
                                                   const std::stop_source& run, std::int64_t engine) {
  // The same rule as for a sample: the secret goes only to our engine.
  if (!controllerIsEngine() || engine_.Pid() != engine) return StreamEnd::kUnreachable;
  std::stop_source cut;
  std::stop_callback stopped(run.get_token(), [&cut] { cut.request_stop(); });

  // No line for a while: a stream that was never served, or one that stalled.
  std::mutex watchMu;
  std::condition_variable_any watchCv;
  auto lastLine = std::chrono::steady_clock::now();  // guarded by watchMu
  bool timedOut = false;                             // guarded by watchMu
  std::jthread watch([&](std::stop_token done) {
    std::unique_lock<std::mutex> lock(watchMu);
    while (!done.stop_requested()) {
      const auto due = lastLine + opts_.firstLine;
      watchCv.wait_until(lock, done, due, [&] { return lastLine + opts_.firstLine != due; });
      if (!done.stop_requested() && std::chrono::steady_clock::now() >= lastLine + opts_.firstLine) {
        timedOut = true;
        cut.request_stop();
        return;
      }
    }
  });

  foldForRun(run, [](trafficState& t) { t.stream = trafficStreamState{}; });
  // The stream's first line counts from the moment the engine takes the
  // request: totals asked for just before are the base of its lines, short
  // only of the bytes of those milliseconds. Without them the base comes
  // from an answer during some line, and every byte of that line after the
  // answer (a whole burst) would be missing until the next re-sync.
  bool resyncDue = !resyncTotals(resyncClient, run, engine, std::chrono::steady_clock::now(), 0);
  net::Request request = controllerRequest("/traffic");
  engine::TrafficLineReader reader;
  std::int64_t lines = 0;
  const auto opened = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastResync = resyncDue ? std::chrono::steady_clock::time_point{} : opened;
  auto onLine = [&](const engine::trafficLine& line) {
    if (cut.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(watchMu);
      lastLine = now;
    }
    watchCv.notify_all();
    ++lines;
    if (engine_.Pid() != engine) {
      cut.request_stop();
      return;
    }
    if (!foldForRun(run, [&](trafficState& t) { foldTrafficLine(t, line.Up, line.Down); })) return;
    const bool wanted = resyncWanted_.exchange(false);
    if (resyncDue || wanted || now - lastResync >= opts_.resync) {
      // Read on this thread, so that every line read so far ended before the
      // answer was asked for; the lines meanwhile wait in the socket.
      resyncDue = !resyncTotals(resyncClient, run, engine, opened);
      if (!resyncDue) lastResync = now;
    }
    changed_();
  };
  request.onBody = [&](std::string_view piece) {
    if (!reader.Feed(piece, onLine)) cut.request_stop();
  };
  auto res = stream.Do(request, cut.get_token());
  watch.request_stop();
  watch.join();
  if (run.get_token().stop_requested()) return StreamEnd::kStopped;
  if (res.ok() && res->status != 200) return StreamEnd::kNotServed;
  if (lines == 0) return res.ok() || timedOut || reader.failed() ? StreamEnd::kNotServed : StreamEnd::kUnreachable;
  return StreamEnd::kBroken;
}

bool TrafficMeter::resyncTotals(net::HttpClient& client, const std::stop_source& run, std::int64_t engine,
                                std::chrono::steady_clock::time_point opened, std::optional<std::int64_t> atLine) {
  if (!controllerIsEngine() || engine_.Pid() != engine) return false;
  net::Request request = controllerRequest("/connections");
  engine::TrafficAnswerStream answer;
  request.onBody = [&answer](std::string_view piece) { answer.Feed(piece); };
  auto res = client.Do(request, run.get_token());
  const auto answered = std::chrono::steady_clock::now();
  if (!res.ok() || !controllerIsEngine() || engine_.Pid() != engine) return false;
  auto totals = answer.Result();
  if (!totals) return false;
  const std::int64_t at = atLine ? *atLine : trafficResyncLine(opened, answered);
  return foldForRun(run, [&](trafficState& t) {
    foldTrafficResync(t, totals->UploadTotal, totals->DownloadTotal, engine, std::max(at, t.stream.lines));
  });
}

void TrafficMeter::Stop() {
  std::optional<std::stop_source> run;
  {
    MutexLock lock(mu_);
    run.swap(run_);
    counters_.upBps = 0;
    counters_.downBps = 0;
  }
  if (!run) return;
  // Ends the loop at its next wait and cuts short a request in flight, whose
  // outcome the run check would discard anyway.
  run->request_stop();
  changed_();
}

void TrafficMeter::pollTotals(net::HttpClient& client, const std::stop_source& run) {
  // The port is fixed and anyone may bind it first: the secret goes only to
  // our engine, and an answer counts only if the engine still holds the port.
  const std::int64_t engine = engine_.Pid();
  if (!controllerIsEngine()) {
    sampleFailed(run);
    return;
  }
  net::Request request = controllerRequest("/connections");
  // The answer is read as it arrives and never kept: with tens of thousands
  // of connections listed it runs to megabytes, of which two numbers count.
  engine::TrafficAnswerStream answer;
  request.onBody = [&answer](std::string_view piece) { answer.Feed(piece); };
  auto res = client.Do(request, run.get_token());
  if (!res.ok() || !controllerIsEngine() || engine_.Pid() != engine) {
    sampleFailed(run);
    return;
  }
  // The status is not looked at: an error answer that is an object counts
  // as one without totals. A body cut short reads only if its first value
  // was complete.
  auto totals = answer.Result();
  if (!totals) return;
  if (ApplySample(run, totals->UploadTotal, totals->DownloadTotal, std::chrono::steady_clock::now(), engine)) {
    changed_();
  }
}

net::Request TrafficMeter::controllerRequest(std::string_view path) const {
  net::Request request{.method = "GET", .url = std::string("http://") + engine::kControllerAddress + std::string(path)};
  if (!secret_.empty()) request.headers.emplace_back("Authorization", "Bearer " + secret_);
  return request;
}

bool TrafficMeter::controllerIsEngine() {
  std::int64_t owner = engine_.Pid();
  if (owner == 0) return false;
  if (opts_.controllerOwner) owner = opts_.controllerOwner(owner);
  const std::string address = engine::kControllerAddress;
  const auto colon = address.rfind(':');
  return platform::TcpListenerOwnedBy(address.substr(0, colon), std::stoi(address.substr(colon + 1)), owner);
}

void TrafficMeter::sampleFailed(const std::stop_source& run) {
  {
    MutexLock lock(mu_);
    if (!run_ || *run_ != run) return;
    counters_.upBps = 0;
    counters_.downBps = 0;
    counters_.seeded = false;
  }
  changed_();
}

bool TrafficMeter::ApplySample(const std::stop_source& run, std::int64_t up, std::int64_t down,
                               std::chrono::steady_clock::time_point now, std::int64_t engine) {
  MutexLock lock(mu_);
  if (!run_ || *run_ != run) return false;
  foldTrafficSample(counters_, up, down, now, engine);
  return true;
}

}  // namespace kestrelon::app
