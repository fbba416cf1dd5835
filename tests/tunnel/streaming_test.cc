// A live stream through the client and the real engine: ffmpeg publishing
// RTMP from the client namespace to nginx's RTMP module beyond the exit,
// restarted 2 s after it ends, as a streamer's own reconnect is. The ingest
// logs each publish session's start and end with the wall-clock time, which
// is what a viewer sees of the stream.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tunnel_fixture.h"

namespace kestrelon::tunnel {
namespace {

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Restarts ffmpeg 2 s after each end until stopped.
class Streamer {
 public:
  explicit Streamer(std::vector<std::string> argv) : argv_(std::move(argv)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stop_) break;
          child_ = std::make_unique<Child>(argv_);
        }
        while (!stop_ && !child_->WaitExit(100ms)) {
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          child_.reset();
        }
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Streamer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<std::string> argv_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unique_ptr<Child> child_;
  std::thread thread_;
};

struct Session {
  double start = 0, end = 0;  // wall clock; end 0 while it runs
};

// CPU time of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Streaming : public Tunnel {
 protected:
  void SetUp() override {
    Tunnel::SetUp();
    if (HasFatalFailure()) return;
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/ffmpeg", "/usr/lib/nginx/modules/ngx_rtmp_module.so"}) {
      ASSERT_EQ(::access(tool, R_OK), 0) << tool << " is missing: run scripts/setup";
    }
    const std::string dir = dir_ / "ingest";
    std::filesystem::create_directories(dir);
    sessions_ = dir + "/sessions";
    WriteAll(dir + "/nginx.conf",
             "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
             "daemon off;\nmaster_process off;\n"
             "error_log " + dir + "/error.log info;\npid " + dir + "/nginx.pid;\n"
             "events { worker_connections 64; }\n"
             "rtmp { server { listen " + std::string(kInternet) + ":1935; application live { live on;\n"
             " exec_publish /bin/sh " + dir + "/mark start;\n"
             " exec_publish_done /bin/sh " + dir + "/mark end;\n"
             "} } }\n");
    // The module passes its arguments without a shell.
    WriteAll(dir + "/mark", "echo \"$1 $(date +%s.%N)\" >> '" + sessions_ + "'\n");
    ingest_ = std::make_unique<Child>(ns_.ServerArgv({"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir}));
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = RunCommand(ns_.InServer("ss -Hltn 'sport = :1935'")).output.find("1935") != std::string::npos;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "the ingest did not start:\n" << ReadAll(dir + "/error.log");
  }

  void TearDown() override {
    streamer_.reset();
    Tunnel::TearDown();
    ingest_.reset();
  }

  // About 3 Mbit/s of video, as a modest stream: the noise keeps the
  // encoder from squeezing a test pattern below that.
  void StartStream() {
    streamer_ = std::make_unique<Streamer>(ns_.ClientArgv(
        {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "testsrc=size=640x360:rate=30,noise=alls=20:allf=t", "-c:v", "flv", "-b:v", "3M", "-minrate", "3M", "-maxrate", "3M", "-bufsize",
         "3M", "-g", "30", "-f", "flv", std::string("rtmp://") + kInternet + "/live/s"}));
  }
  void StopStream() { streamer_.reset(); }

  std::vector<Session> Sessions() {
    std::vector<Session> out;
    std::ifstream in(sessions_);
    std::string what;
    double at = 0;
    while (in >> what >> at) {
      if (what == "start") out.push_back(Session{at, 0});
      if (what == "end" && !out.empty()) out.back().end = at;
    }
    return out;
  }
  std::size_t Ended() {
    std::size_t n = 0;
    for (const auto& s : Sessions()) n += s.end > 0;
    return n;
  }
  // Waits (reading the client's lines meanwhile) until `done` holds.
  bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      client_->Until([](const Json&) { return true; }, 50ms);
    }
    return true;
  }
  // The client has seen the stream: its detector needs ten seconds of it.
  void StreamFor(std::chrono::milliseconds span) {
    ASSERT_TRUE(Within(20s, [&] { return !Sessions().empty(); })) << "ffmpeg never published";
    const auto until = Clock::now() + span;
    std::int64_t peak = 0;
    while (Clock::now() < until) {
      Json t = client_->NextTraffic();
      if (t.is_object()) peak = std::max<std::int64_t>(peak, t["upBps"].get<std::int64_t>());
    }
    ASSERT_GE(peak, 125000) << "the stream is too thin to count as one";
  }

  std::string sessions_;
  std::unique_ptr<Child> ingest_;
  std::unique_ptr<Streamer> streamer_;
};

TEST_F(Streaming, AStreamSurvivesTheClient) {
  enum class Fault { kNewVersions, kEngineKilled, kSilentExit, kRefusal };
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"new versions while streaming", Fault::kNewVersions},
      {"the engine killed", Fault::kEngineKilled},
      {"the exit falls silent", Fault::kSilentExit},
      {"the panel refuses the code", Fault::kRefusal},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(Connect().is_null());
    const std::size_t before = Sessions().size();
    StartStream();
    const auto engines = Engines();
    ASSERT_EQ(engines.size(), 1u);
    const double steadyClient = CpuSeconds(client_->child().pid()), steadyEngine = CpuSeconds(engines[0]);
    const auto steadyFrom = Clock::now();
    ASSERT_NO_FATAL_FAILURE(StreamFor(13s));
    if (k.fault == Fault::kNewVersions) {
      const double span = std::chrono::duration<double>(Clock::now() - steadyFrom).count();
      std::cout << "steady stream of " << span << " s: client "
                << 100 * (CpuSeconds(client_->child().pid()) - steadyClient) / span << " % of a core, engine "
                << 100 * (CpuSeconds(engines[0]) - steadyEngine) / span << " %\n";
    }

    switch (k.fault) {
      case Fault::kNewVersions: {
        const double cpu0 = CpuSeconds(client_->child().pid()), engine0 = CpuSeconds(engines[0]);
        const auto t0 = Clock::now();
        for (int v : {2, 3}) {
          Admin({{"version", v}});
          auto held = client_->Until(
              [](const Json& e) { return e.value("event", "") == "status" && e["data"]["held"] == true; }, 10s);
          // Not fatal: the breaks below are the figure that matters.
          EXPECT_TRUE(held) << client_->Tail();
          if (held) {
            EXPECT_EQ((*held)["data"]["message"], "新配置已就绪，推流间隙自动应用");
            EXPECT_EQ((*held)["data"]["version"], 1);
          }
          ASSERT_NO_FATAL_FAILURE(StreamFor(3s));
        }
        const double span = std::chrono::duration<double>(Clock::now() - t0).count();
        std::cout << "while streaming with new versions held for " << span << " s: client "
                  << 100 * (CpuSeconds(client_->child().pid()) - cpu0) / span << " % of a core, engine "
                  << 100 * (CpuSeconds(engines[0]) - engine0) / span << " %\n";
        EXPECT_EQ(Engines(), engines) << "the engine was restarted under the stream";
        std::cout << "publish sessions ended under 2 new versions: " << Ended() - before << "\n";
        EXPECT_EQ(Sessions().size() - before, 1u) << "the stream broke";
        EXPECT_EQ(Ended(), before);
        StopStream();
        const auto stopped = Clock::now();
        auto applied = client_->Until(
            [](const Json& e) {
              return e.value("event", "") == "status" && e["data"]["message"] == "已连接" && e["data"]["version"] == 3;
            },
            30s);
        EXPECT_TRUE(applied) << client_->Tail();
        const double after = std::chrono::duration<double>(Clock::now() - stopped).count();
        if (applied) std::cout << "held version applied " << after << " s after the stream stopped\n";
        EXPECT_LE(after, 20.0);
        break;
      }
      case Fault::kEngineKilled: {
        const double killed = WallNow();
        ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
        ASSERT_TRUE(Within(20s, [&] { return Sessions().size() > before + 1; })) << client_->Tail();
        const double offline = Sessions().back().start - killed;
        std::cout << "publishing again " << offline << " s after the engine was killed\n";
        // The streamer's own 2 s retry is the floor.
        EXPECT_LE(offline, 2.5);
        break;
      }
      case Fault::kSilentExit: {
        const std::string drop = "nft add table inet kestrelon_silent && nft add chain inet kestrelon_silent in "
                                 "'{ type filter hook input priority -10; }' && nft add rule inet kestrelon_silent "
                                 "in iifname wire drop";
        ASSERT_EQ(RunCommand(ns_.InServer("sh -c \"" + drop + "\"")).code, 0);
        const auto silent = Clock::now();
        auto told = client_->Status("网络异常，正在自动恢复…", 30s);
        const double after = std::chrono::duration<double>(Clock::now() - silent).count();
        RunCommand(ns_.InServer("nft delete table inet kestrelon_silent"));
        ASSERT_TRUE(told) << client_->Tail();
        std::cout << "a silent exit told after " << after << " s\n";
        EXPECT_LE(after, 10.0);
        ASSERT_TRUE(client_->Status("已连接", 30s)) << client_->Tail();
        break;
      }
      case Fault::kRefusal: {
        const auto refused = Clock::now();
        Admin({{"disabled", true}});
        ASSERT_TRUE(client_->Status("连接已被停用", 10s)) << client_->Tail();
        EXPECT_LE(std::chrono::duration<double>(Clock::now() - refused).count(), 3.0);
        EXPECT_TRUE(Within(5s, [&] { return Engines().empty(); }));
        Admin({{"disabled", nullptr}});
        break;
      }
    }
    StopStream();
    client_->Reply(client_->Call("Disconnect"));
    ASSERT_TRUE(Within(10s, [&] { return Engines().empty(); }));
  }
}

}  // namespace
}  // namespace kestrelon::tunnel
