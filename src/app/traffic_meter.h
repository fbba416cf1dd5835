// The traffic meter: its counters and the arithmetic on them (free
// functions, apart from the loop, the lock and the clock, so that the rates
// can be checked against a clock the caller controls), and the meter itself,
// which feeds them from the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/status_info.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace kestrelon::net {
class HttpClient;
struct Request;
}
namespace kestrelon::engine {
class SingboxManager;
}

namespace kestrelon::app {

// The meter's reading of the engine's traffic stream, one opened stream at a
// time. The engine's totals at line j are (its totals when the stream
// opened) + sum of lines 1..j; a re-sync from the connections answer tells
// how large that unknown start is, to within the bytes of one line.
struct trafficStreamState {
  std::int64_t lines = 0;               // read since the stream opened
  std::int64_t sumUp = 0, sumDown = 0;  // their sum
  // Known once a re-sync's line has come: the engine's totals at the
  // latest line are at least sum + base.
  bool based = false;
  std::int64_t baseUp = 0, baseDown = 0;
  // A re-sync whose totals are reached no later than line `pendingAt`.
  bool pending = false;
  std::int64_t pendingAt = 0, pendingUp = 0, pendingDown = 0;
};

// The counters of the traffic meter.
struct trafficState {
  std::int64_t upBps = 0, downBps = 0;
  std::int64_t accUp = 0, accDown = 0;
  std::int64_t curUp = 0, curDown = 0;
  std::int64_t prevUp = 0, prevDown = 0;
  std::chrono::steady_clock::time_point prevAt{};
  bool seeded = false;
  std::int64_t engine = 0;  // process id of the engine that gave curUp/curDown; 0: unknown
  trafficStreamState stream;
};

// Folds one good answer of the engine (its totals `up` and `down`, received
// at `now`, from the engine process `engine`, 0 when unknown) into `t`:
// another process, or totals that went down, mean the engine started afresh,
// and the old process's counts are kept; a rate needs a base more than 0.2 s
// old and is truncated toward zero. Sums saturate at the 64-bit limits.
void foldTrafficSample(trafficState& t, std::int64_t up, std::int64_t down, std::chrono::steady_clock::time_point now,
                       std::int64_t engine = 0);

// The engine writes line j of its traffic stream at the earliest j seconds
// after it was asked for it at `opened`. The first line written no earlier
// than `answered`, when a connections answer had arrived, is the line by
// which that answer's totals are reached.
std::int64_t trafficResyncLine(std::chrono::steady_clock::time_point opened,
                               std::chrono::steady_clock::time_point answered);

// Folds one line of the stream into `t`: the line is the rate, and once a
// re-sync's line has come the totals follow the lines. A total is never
// raised past what the engine had counted at the line, so a later re-sync
// can only move it on.
void foldTrafficLine(trafficState& t, std::int64_t up, std::int64_t down);

// Folds a re-sync (the connections answer's totals, from the engine process
// `engine`, reached by line `atLine` of the current stream) into `t`: the
// answer's totals are shown as they are, and lines after `atLine` add to
// them. Another process is a restart, as with a sample. A stream that shows
// more than the answer has lost its base, which the answer replaces.
void foldTrafficResync(trafficState& t, std::int64_t up, std::int64_t down, std::int64_t engine,
                       std::int64_t atLine);

// What the page sees of the counters.
TrafficInfo trafficSnapshot(const trafficState& t);

struct TrafficMeterOptions {
  std::chrono::milliseconds timeout{2000};     // one connections answer
  std::chrono::milliseconds interval{1000};    // between samples when there is no stream
  std::chrono::milliseconds firstLine{3000};   // the stream's silence that gives it up
  std::chrono::milliseconds resync{60000};     // between re-syncs of the totals
  // The process that must hold the control port, given the engine's id;
  // empty: the engine itself.
  std::function<std::int64_t(std::int64_t enginePid)> controllerOwner;
};

// Follows the engine's traffic into the counters while a run is current.
// Contract: `mu_` guards the counters and the current run, and is held only
// for their reads and writes; Start, Stop, Snapshot, ApplySample and
// WantResync come from any thread, the loop runs on the meter's own task,
// which the destructor (or Close) joins, and `changed` is called on that task
// or Start's/Stop's caller, never with `mu_` held.
class TrafficMeter {
 public:
  TrafficMeter(TrafficMeterOptions options, engine::SingboxManager& engine, std::string controllerSecret,
               std::function<void()> changed);
  ~TrafficMeter() { Close(); }
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // A new run from zero counters; the one before ends.
  void Start() EXCLUDES(mu_);
  // The run ends and the rates drop to zero; the totals stay on show.
  void Stop() EXCLUDES(mu_);
  // Stops and waits for the loop to end.
  void Close() EXCLUDES(mu_);
  TrafficInfo Snapshot() EXCLUDES(mu_);
  // One answer folded in at `now`, if `run` is still the current run.
  bool ApplySample(const std::stop_source& run, std::int64_t up, std::int64_t down,
                   std::chrono::steady_clock::time_point now, std::int64_t engine) EXCLUDES(mu_);
  // The next line re-syncs the totals. Returns at once.
  void WantResync() { resyncWanted_.store(true); }

 private:
  enum class StreamEnd { kUnreachable, kNotServed, kBroken, kStopped };
  void loop(const std::stop_source& run) EXCLUDES(mu_);
  void pollTotals(net::HttpClient& client, const std::stop_source& run) EXCLUDES(mu_);
  StreamEnd followStream(net::HttpClient& stream, net::HttpClient& resyncClient, const std::stop_source& run,
                         std::int64_t engine) EXCLUDES(mu_);
  // One connections answer as a re-sync of the stream opened at `opened`,
  // reached by line `atLine` when the caller knows it (0: asked for before
  // the stream was).
  bool resyncTotals(net::HttpClient& client, const std::stop_source& run, std::int64_t engine,
                    std::chrono::steady_clock::time_point opened,
                    std::optional<std::int64_t> atLine = std::nullopt) EXCLUDES(mu_);
  // A GET of `path` on the engine's control interface, with our secret.
  // Callers send it only once controllerIsEngine has said the port is our
  // engine's.
  net::Request controllerRequest(std::string_view path) const;
  bool controllerIsEngine();
  void sampleFailed(const std::stop_source& run) EXCLUDES(mu_);
  // Runs `fold` on the counters if `run` is still the current run.
  template <typename Fold>
  bool foldForRun(const std::stop_source& run, Fold fold) EXCLUDES(mu_);

  const TrafficMeterOptions opts_;
  engine::SingboxManager& engine_;
  const std::string secret_;
  const std::function<void()> changed_;

  Mutex mu_;
  trafficState counters_ GUARDED_BY(mu_);
  std::optional<std::stop_source> run_ GUARDED_BY(mu_);
  std::atomic<bool> resyncWanted_{false};  // set by WantResync, taken by the loop

  // Declared last: joined before the fields above go.
  TaskGroup tasks_;
};

}  // namespace kestrelon::app
