// fake-engine: a stand-in for the tunnel engine in tests and the demo.
//
//   fake-engine run -c <file>
//   fake-engine version
//
// It reads the configuration the client wrote, writes a line to each output
// stream, and serves GET /connections at the configured control address with
// totals that grow at steady rates, and GET /traffic, their growth a line a
// second. A "fake_engine" member of the
// configuration (or FAKE_ENGINE_* variables) makes it end by itself, ignore
// SIGTERM, or fail at once, so every way a real engine can behave is at hand.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake-engine/knobs.h"
#include "fake-engine/traffic_answer.h"

namespace fake_engine {
namespace {

// The upload total after `ns` since start: a stream that ends after
// up_seconds leaves it where it was then.
int64_t UpAfter(const Knobs& knobs, int64_t ns) {
  if (knobs.up_seconds > 0) ns = std::min<int64_t>(ns, std::min<int64_t>(knobs.up_seconds, int64_t{1} << 32) * 1000000000);
  return TotalAfter(knobs.up_start, knobs.up_bps, ns);
}

using Clock = std::chrono::steady_clock;

[[noreturn]] void Quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No orderly teardown: the server threads may be mid-answer, and a real
  // engine that is told to go does not wait for its clients either.
  _exit(code);
}

void Log(const std::string& line) {
  std::fprintf(stderr, "fake-engine: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%09lldZ", static_cast<long long>(nanos));
  return buf;
}

// Only SO_REUSEADDR: a restarted engine can take over an address still in
// TIME_WAIT, but two live engines can never share one (SO_REUSEPORT, the
// library's default, would let them split the requests between them).
void ReuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Binds, retrying while the address is taken (an engine that is being
// replaced may still hold it for a moment), then serves until the process ends.
void ServeController(httplib::Server& server, const Controller& c) {
  const std::string host = c.host.empty() ? "0.0.0.0" : c.host;
  const std::string where = c.host.find(':') != std::string::npos
                                ? "[" + c.host + "]:" + std::to_string(c.port)
                                : c.host + ":" + std::to_string(c.port);
  bool told = false;
  while (!server.bind_to_port(host, c.port)) {
    if (!told) {
      Log("cannot listen on " + where + " (" + std::strerror(errno) + "); retrying");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Log("control interface at " + where);
  server.listen_after_bind();
}

bool CutThisStream(const Knobs& knobs) {
  static std::atomic<int64_t> cut{0};
  if (knobs.stream_break_after <= 0) return false;
  return knobs.stream_breaks == 0 || cut.fetch_add(1) < knobs.stream_breaks;
}

// As the real engine: a line a second from the moment the stream was asked
// for, each the growth of the same totals the connections answer gives
// since the line before. A cut stream ends without its closing chunk, as a
// connection that broke.
void ServeTrafficStream(httplib::Response& res, const Knobs& knobs, Clock::time_point started, bool cut) {
  struct State {
    Clock::time_point opened = Clock::now();
    int64_t lines = 0, up = 0, down = 0;
  };
  auto state = std::make_shared<State>();
  auto totals = [&knobs, started](Clock::time_point at, int64_t& up, int64_t& down) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - started).count();
    up = UpAfter(knobs, ns);
    down = TotalAfter(knobs.down_start, knobs.down_bps, ns);
  };
  totals(state->opened, state->up, state->down);
  const bool silent = knobs.traffic_stream == "silent";
  const int64_t cut_after = cut ? knobs.stream_break_after : 0;
  // Never compressed, as the real engine's: the server would compress plain
  // "application/json" when asked, and hold the lines back in its compressor.
  res.set_chunked_content_provider("application/json; charset=utf-8", [=](size_t, httplib::DataSink& sink) {
    const Clock::time_point due = state->opened + std::chrono::seconds(state->lines + 1);
    while (Clock::now() < due) {
      if (!sink.is_writable()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(100)));
    }
    ++state->lines;
    if (silent) return sink.is_writable();
    int64_t up = 0, down = 0;
    totals(due, up, down);
    const std::string line =
        "{\"up\":" + std::to_string(up - state->up) + ",\"down\":" + std::to_string(down - state->down) + "}\n";
    state->up = up;
    state->down = down;
    if (!sink.write(line.data(), line.size())) return false;
    return cut_after == 0 || state->lines < cut_after;
  });
}

int Run(const std::string& path) {
  // Signals are taken by the main thread alone, through sigtimedwait; the
  // mask is set before any thread exists so that every thread inherits it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const Clock::time_point started = Clock::now();

  std::printf("fake-engine: started with %s\n", path.c_str());
  std::fflush(stdout);
  Log("running as pid " + std::to_string(getpid()));

  const Setup setup = ReadSetup(path, path);
  for (const auto& line : setup.log) Log(line);
  if (setup.exit_code) return *setup.exit_code;
  const Knobs& knobs = setup.knobs;
  const Controller& controller = setup.controller;
  httplib::Server server;
  const TrafficAnswer answer(knobs.connections, Rfc3339Now());
  std::thread serving;
  if (knobs.no_controller) {
    Log("control interface switched off");
  } else if (!controller.enabled) {
    Log("no control interface configured");
  } else if (!controller.error.empty()) {
    Log("control interface not started: " + controller.error);
  } else {
    server.set_socket_options(ReuseAddressOnly);
    server.Get("/connections", [&](const httplib::Request& req, httplib::Response& res) {
      if (!controller.secret.empty() && req.get_header_value("Authorization") != "Bearer " + controller.secret) {
        res.status = 401;
        res.set_content("{\"message\":\"Unauthorized\"}", "application/json");
        return;
      }
      // Tests count these lines to see how often the meter asks.
      Log("connections answer");
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
      // The real engine's type, and like the real engine never compressed:
      // the server compresses only plain "application/json" when asked.
      res.set_content(answer.Body(UpAfter(knobs, ns),
                                  TotalAfter(knobs.down_start, knobs.down_bps, ns)),
                      "application/json; charset=utf-8");
    });
    server.Get("/traffic", [&](const httplib::Request& req, httplib::Response& res) {
      if (!controller.secret.empty() && req.get_header_value("Authorization") != "Bearer " + controller.secret) {
        res.status = 401;
        res.set_content("{\"message\":\"Unauthorized\"}", "application/json");
        return;
      }
      if (knobs.traffic_stream == "404") {
        // What an engine's router answers for a path it does not know.
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return;
      }
      const bool cut = CutThisStream(knobs);
      Log(cut ? "traffic stream, to be cut" : "traffic stream");
      ServeTrafficStream(res, knobs, started, cut);
    });
    serving = std::thread(ServeController, std::ref(server), std::cref(controller));
  }

  // As the real engine says once its inbounds are up; the client waits for it.
  Log("sing-box started");
  const bool timed = TimedExitThisStart(knobs);
  const Clock::time_point deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    std::min(knobs.exit_after_seconds, 1e9)));
  for (;;) {
    int sig = 0;
    if (timed) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        Log("exiting with code " + std::to_string(knobs.exit_code) + " as configured");
        Quit(knobs.exit_code);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      sig = sigtimedwait(&stop_signals, nullptr, &wait);
      if (sig < 0) continue;  // EAGAIN (time is up) or EINTR: look at the clock again
    } else if (sigwait(&stop_signals, &sig) != 0) {
      continue;
    }
    if (sig == SIGTERM && knobs.ignore_sigterm) {
      Log("ignoring SIGTERM as configured");
      continue;
    }
    Log(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    Quit(0);
  }
}

}  // namespace
}  // namespace fake_engine

int main(int argc, char** argv) {
  // As the engine answers `sing-box version`: its name and release first.
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("sing-box version 0.0.0-stand-in\n\nEnvironment: stand-in engine\n");
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
    std::fprintf(stderr, "usage: fake-engine run -c <configuration file or stdin>\n");
    return 2;
  }
  fake_engine::Quit(fake_engine::Run(argv[3]));
}
