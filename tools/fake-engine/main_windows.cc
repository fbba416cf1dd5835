// fake-engine for Windows: the same stand-in as main.cc, on Winsock. Windows
// has no signals to take: the client ends its engine with TerminateProcess,
// which no program can refuse, so ignore_sigterm has nothing to do here.
//
//   fake-engine.exe run -c <file>
// Winsock's header first: windows.h would otherwise pull in the old one.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake-engine/knobs.h"
#include "fake-engine/traffic_answer.h"
#include "winsock-http/server.h"

namespace fake_engine {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Quit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No orderly teardown, as with a real engine that is told to go.
  ::ExitProcess(static_cast<UINT>(code));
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
  gmtime_s(&tm, &t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%09lldZ", static_cast<long long>(nanos));
  return buf;
}

std::string Utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// `path` is UTF-8; `file` is the same path for the file system.
int Run(const std::string& path, const std::filesystem::path& file) {
  const Clock::time_point started = Clock::now();
  std::printf("fake-engine: started with %s\n", path.c_str());
  std::fflush(stdout);
  Log("running as pid " + std::to_string(::GetCurrentProcessId()));

  const Setup setup = ReadSetup(file, path);
  for (const auto& line : setup.log) Log(line);
  if (setup.exit_code) return *setup.exit_code;
  const Knobs& knobs = setup.knobs;
  const Controller& controller = setup.controller;
  const TrafficAnswer answer(knobs.connections, Rfc3339Now());
  winsock_http::Server server([&](const winsock_http::Request& req, winsock_http::Response& res) {
    if (req.method != "GET" || req.path != "/connections") {
      res.status = 404;
      res.body = "404 page not found\n";
      return;
    }
    if (!controller.secret.empty() && req.Header("Authorization") != "Bearer " + controller.secret) {
      res.status = 401;
      res.headers.emplace_back("Content-Type", "application/json");
      res.body = "{\"message\":\"Unauthorized\"}";
      return;
    }
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    res.headers.emplace_back("Content-Type", "application/json");
    res.body = answer.Body(TotalAfter(knobs.up_start, knobs.up_bps, ns), TotalAfter(knobs.down_start, knobs.down_bps, ns));
  });
  std::thread serving;
  if (knobs.no_controller) {
    Log("control interface switched off");
  } else if (!controller.enabled) {
    Log("no control interface configured");
  } else if (!controller.error.empty()) {
    Log("control interface not started: " + controller.error);
  } else {
    const std::string host = controller.host.empty() ? "0.0.0.0" : controller.host;
    const std::string where = controller.host.find(':') != std::string::npos
                                  ? "[" + controller.host + "]:" + std::to_string(controller.port)
                                  : controller.host + ":" + std::to_string(controller.port);
    // An engine that is being replaced may still hold the address for a moment.
    serving = std::thread([&server, host, where, port = controller.port] {
      bool told = false;
      for (;;) {
        std::string err = server.Listen(host, port);
        if (err.empty()) break;
        if (!told) {
          Log("cannot listen on " + where + " (" + err + "); retrying");
          told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      Log("control interface at " + where);
    });
  }

  // As the real engine says once its inbounds are up; the client waits for it.
  Log("sing-box started");
  if (knobs.ignore_sigterm) Log("ignore_sigterm has no effect on Windows");
  if (TimedExitThisStart(knobs)) {
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                std::min(knobs.exit_after_seconds, 1e9))));
    Log("exiting with code " + std::to_string(knobs.exit_code) + " as configured");
    Quit(knobs.exit_code);
  }
  // Runs until it is terminated.
  for (;;) ::Sleep(INFINITE);
}

}  // namespace
}  // namespace fake_engine

int main() {
  // The wide command line: the configuration's path may hold any character,
  // whatever the system's code page.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4 || std::wcscmp(argv[1], L"run") != 0 || std::wcscmp(argv[2], L"-c") != 0) {
    std::fprintf(stderr, "usage: fake-engine run -c <configuration file or stdin>\n");
    return 2;
  }
  fake_engine::Quit(fake_engine::Run(fake_engine::Utf8(argv[3]), std::filesystem::path(argv[3])));
}
