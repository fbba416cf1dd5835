// The real `kestrelon` program in a real window under its own X server: the
// window it opens, closing it, a second copy, the drag region, the web view's
// process ending or hanging, and a start without a display.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "platform/digest.h"

namespace kestrelon::desktop {
namespace {

using e2e::Alive;
using e2e::ChildrenNamed;
using e2e::DevPanel;
using kestrelon::testing::Child;
using kestrelon::testing::ReadAll;
using kestrelon::testing::TempDir;
using kestrelon::testing::WriteAll;

// A proxy that takes connections and never answers: with it in HTTPS_PROXY
// the connectivity probe waits out its whole time limit on every attempt,
// so a connect stays in its probing step, engine running, for half a minute,
// and nothing leaves the machine.
class StalledProxy {
 public:
  StalledProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~StalledProxy() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Json Codes() {
  return Json{{"codes",
               {{"DESK-1",
                 {{"version", 1},
                  {"exit_name", "东京 01"},
                  {"exit_ip", "203.0.113.7"},
                  {"config",
                   {{"inbounds", Json::array({{{"type", "tun"}, {"tag", "tun-in"}}})},
                    {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}}}}}}}};
}

// A program folder holding a copy of the client with the stand-in engine
// beside it, a data folder, and the client running from there.
struct Client {
  TempDir dir;
  std::unique_ptr<Child> child;

  Client() {
    e2e::InstallEngine(dir / "bin");
    std::filesystem::copy_file(BuildDir() + "/src/kestrelon", dir / "bin/kestrelon");
    std::filesystem::create_directories(dir / "config/KestrelonClient");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  }
  std::string exe() { return dir / "bin/kestrelon"; }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> e{"XDG_CONFIG_HOME=" + (dir / "config"), "XDG_RUNTIME_DIR=" + (dir / "run")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  void Settings(const Json& s) { WriteAll(dir / "config/KestrelonClient/settings.json", s.dump(2)); }
  void Start(const std::vector<std::string>& extra = {}) {
    child = std::make_unique<Child>(std::vector<std::string>{exe()}, env(extra));
  }
  std::vector<pid_t> engines() { return ChildrenNamed(child->pid(), "sing-box"); }

  // A client still running is asked to end as the system would ask it; an
  // engine left behind (a client that was killed) is ended, so none holds
  // the control port for the next test.
  ~Client() {
    if (child && child->pid() > 0 && Alive(child->pid())) {
      ::kill(child->pid(), SIGTERM);
      child->WaitExit(15s);
    }
    child.reset();
    platform::KillLeftoverProcesses(dir / "bin/sing-box");
  }
};

// Asked to close as a window manager asks, or told to end by a signal, the
// client ends its window, runs its shut-down and exits with code 0.
TEST(Client, OpensItsWindowCentredAndEndsWithCodeZero) {
  struct Case {
    const char* how;
    int signal;  // 0: a close request
  };
  for (Case k : {Case{"close request", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(k.how);
    Client c;
    c.Start();
    auto w = WaitForWindow(kTitle);
    ASSERT_TRUE(w) << "no window titled " << kTitle;
    Geometry g = WindowGeometry(*w);
    EXPECT_EQ(g.width, 460);
    EXPECT_EQ(g.height, 640);
    Geometry screen = ScreenGeometry();
    EXPECT_NEAR(g.x, (screen.width - 460) / 2, 2) << "centred";
    EXPECT_NEAR(g.y, (screen.height - 640) / 2, 2) << "centred";

    if (k.signal == 0) {
      RequestClose(*w);
    } else {
      ::kill(c.child->pid(), k.signal);
    }
    EXPECT_EQ(c.child->WaitExit(15s), 0);
    EXPECT_TRUE(VisibleWindows(kTitle).empty());
    // The web view keeps its data in a folder named after the executable.
    EXPECT_TRUE(std::filesystem::is_directory(c.dir / "config/kestrelon"));
  }
}

// The first copy is connecting with its engine up; a second copy ends at once
// with code 0 and leaves that engine alone; closing the first copy's window
// (minimise on close off) ends it with code 0 and stops its engine.
TEST(Client, SecondCopyLeavesTheFirstAndClosingStopsTheEngine) {
  Client c;
  WriteAll(c.dir / "codes.json", Codes().dump());
  DevPanel live(c.dir / "codes.json");
  ASSERT_TRUE(live.ok());
  StalledProxy proxy;
  c.Settings(Json{{"autoStart", false}, {"minimizeOnClose", false}, {"panelUrl", live.url()}});
  std::vector<std::string> proxied{"HTTPS_PROXY=" + proxy.url(), "https_proxy=" + proxy.url(), "NO_PROXY=",
                                   "no_proxy="};
  c.Start(proxied);
  auto w = WaitForWindow(kTitle);
  ASSERT_TRUE(w);

  // Type the code as a user would: the code field has the focus at start.
  Sh("xdotool windowfocus --sync " + *w);
  Sh("xdotool type --delay 20 DESK-1 && xdotool key Return");
  ASSERT_TRUE(WaitUntil([&] { return c.engines().size() == 1; }, 20s)) << "the engine never started";
  pid_t engine = c.engines().front();

  Child second({c.exe()}, c.env(proxied));
  EXPECT_EQ(second.WaitExit(10s), 0);
  EXPECT_TRUE(Alive(engine)) << "the second copy touched the first copy's engine";
  EXPECT_TRUE(Alive(c.child->pid()));
  EXPECT_EQ(VisibleWindows(kTitle).size(), 1u);

  RequestClose(*w);
  EXPECT_EQ(c.child->WaitExit(15s), 0);
  EXPECT_FALSE(Alive(engine)) << "the engine outlived the client";
}

// Under a window manager: with minimise on close on, a close request puts
// the window away and the client keeps running; a second copy brings it back
// to the front.
TEST(Client, CloseMinimisesAndASecondCopyRaisesTheWindow) {
  if (Sh("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  auto wm = StartWindowManager();
  ASSERT_TRUE(wm) << "the window manager did not start";
  Client c;
  c.Settings(Json{{"autoStart", false}, {"minimizeOnClose", true}, {"panelUrl", ""}});
  c.Start();
  auto w = WaitForWindow(kTitle);
  ASSERT_TRUE(w);
  auto hidden = [&] { return Sh("xprop -id " + *w + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; };
  ASSERT_FALSE(hidden());

  RequestClose(*w);
  EXPECT_TRUE(WaitUntil(hidden, 10s)) << "the window was not minimised";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Alive(c.child->pid()));

  Child second({c.exe()}, c.env());
  EXPECT_EQ(second.WaitExit(10s), 0);
  EXPECT_TRUE(WaitUntil([&] { return !hidden(); }, 10s)) << "the first copy's window stayed minimised";
  EXPECT_TRUE(WaitUntil([&] { return Sh("xdotool getactivewindow") == *w; }, 10s)) << "not brought to the front";

  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.child->WaitExit(15s), 0);
}

// The web view's process hangs as it starts, so the page never loads and the
// window, shown only once it has, stays hidden. A second copy's raise must
// show it: else the client runs on unseen, and every later start only asks
// it to come forward.
TEST(Client, ASecondCopyShowsAWindowWhosePageNeverLoaded) {
  Client c;
  c.Settings(Json{{"autoStart", false}, {"panelUrl", ""}});
  c.Start({std::string("LD_PRELOAD=") + KESTRELON_STALL_WEB_PROCESS});
  std::vector<pid_t> web;
  // The hung process is let go again before the client is asked to end, so
  // it ends with the client; whatever is left is killed.
  struct Release {
    std::vector<pid_t>& pids;
    ~Release() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } release{web};
  auto stopped = [](pid_t pid) {
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        web = ChildrenNamed(c.child->pid(), "WebKitWebProces");
        return web.size() == 1 && stopped(web.front());
      },
      30s))
      << "the web view's process did not start, or did not hang";
  EXPECT_TRUE(VisibleWindows(kTitle).empty()) << "shown although its page never loaded";

  Child second({c.exe()}, c.env());
  EXPECT_EQ(second.WaitExit(10s), 0);
  EXPECT_TRUE(WaitForWindow(kTitle, 10s)) << "the second copy's raise left the window hidden";
  EXPECT_TRUE(Alive(c.child->pid()));

  ::kill(web.front(), SIGCONT);
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.child->WaitExit(15s), 0);
}

TEST(Client, WebProcessEndingShowsErrorAndExitsWithMinusOne) {
  Client c;
  c.Start();
  ASSERT_TRUE(WaitForWindow(kTitle));
  auto web = ChildrenNamed(c.child->pid(), "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ::kill(web.front(), SIGKILL);

  auto dialog = WaitForWindow("Error", 20s);
  ASSERT_TRUE(dialog) << "no message box titled Error";
  EXPECT_TRUE(Alive(c.child->pid())) << "the message box waits for the user";
  RequestClose(*dialog);
  EXPECT_EQ(c.child->WaitExit(15s), 255);
}

// A start that failed must not look like a clean exit to whatever started
// the client (the desktop session's autostart, a script).
TEST(Client, WithoutADisplayItWritesTheLaunchFailureLineAndEndsWithOne) {
  Client c;
  std::string out = c.dir / "stderr.txt";
  Child child({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", c.exe(), out}, c.env({"DISPLAY=", "WAYLAND_DISPLAY="}));
  EXPECT_EQ(child.WaitExit(15s), 1);
  std::string err = ReadAll(out);
  EXPECT_EQ(err.rfind("启动失败: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(std::filesystem::is_empty(c.dir / "config/KestrelonClient")) << "nothing is written";
  EXPECT_FALSE(std::filesystem::exists(c.dir / "config/kestrelon"));
}

// A copy that cannot be sure it is the only one must not run: a second copy
// would remove the first copy's engine. It says why on standard error and
// ends with code 1, without a window and without writing anything.
TEST(Client, WhenTheInstanceClaimFailsItWritesTheLaunchFailureLineAndEndsWithOne) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    fs::perms mode;  // of the claim folder; none: a file in its place
    bool held;       // its lock taken by a copy that never answers
  };
  for (Case k : {Case{"claim folder is a file", fs::perms::none, false},
                 Case{"claim folder open to others", fs::perms(0755), false},
                 Case{"a first copy holds the claim and never answers", fs::perms(0700), true}}) {
    SCOPED_TRACE(k.what);
    Client c;
    std::string folder = c.dir / "run/kestrelon";
    if (k.mode == fs::perms::none) {
      WriteAll(folder, "");
    } else {
      fs::create_directory(folder);
      fs::permissions(folder, k.mode);
    }
    int lock = -1;
    if (k.held) {
      auto digest = platform::Sha256(c.dir / "config");
      std::string name = "kestrelon-client-" + platform::HexLower(digest.data(), 8);
      lock = ::open((folder + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    std::string out = c.dir / "stderr.txt";
    Child child({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", c.exe(), out}, c.env());
    EXPECT_EQ(child.WaitExit(15s), 1);
    std::string err = ReadAll(out);
    EXPECT_EQ(err.rfind("启动失败: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_TRUE(VisibleWindows(kTitle).empty());
    EXPECT_TRUE(fs::is_empty(c.dir / "config/KestrelonClient")) << "nothing is written";
    if (lock >= 0) ::close(lock);
  }
}

}  // namespace
}  // namespace kestrelon::desktop
