// kestrelon-headless: the client's backend behind a JSON-lines shell.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "app/app.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/signals.h"
#include "shell/headless_shell.h"
#include "store/directories.h"

int main(int argc, char** argv) {
  kestrelon::app::AppOptions options;
  bool checkOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* flag) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << flag << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--exe-dir") {
      options.exeDir = value("--exe-dir");
    } else if (arg == "--default-panel-url") {
      options.defaultPanelURL = value("--default-panel-url");
    } else if (arg == "--echo-url") {
      options.echoURL = value("--echo-url");
    } else if (arg == "--watchdog-period") {
      // Milliseconds between the tunnel watchdog's probes, so that tests of
      // a dead tunnel need not wait for the product's half minute.
      const char* ms = value("--watchdog-period");
      char* end = nullptr;
      const long long v = std::strtoll(ms, &end, 10);
      if (end == ms || *end != '\0' || v <= 0) {
        std::cerr << "--watchdog-period needs a positive number of milliseconds\n";
        return 2;
      }
      options.watchdogPeriod = std::chrono::milliseconds(v);
    } else if (arg == "--check-program-folder") {
      checkOnly = true;
    } else {
      std::cerr << "usage: kestrelon-headless [--exe-dir DIR] [--default-panel-url URL] [--echo-url URL]"
                   " [--watchdog-period MS] [--check-program-folder]\n";
      return 2;
    }
  }
  // For the installer: the program folder judged as every launch of the
  // engine judges it, the client's own programs included, which the logon
  // task runs elevated. Exit status 0 when it passes; otherwise 1 and why.
  if (checkOnly) {
    using kestrelon::platform::ExecutableName;
    const std::string dir = options.exeDir.empty() ? kestrelon::store::exeDir() : options.exeDir;
    auto checked = kestrelon::platform::CheckedProgram::Open(
        dir, ExecutableName("sing-box"),
        {kestrelon::platform::TunDriverFile(), ExecutableName("kestrelon"), ExecutableName("kestrelon-headless")});
    if (checked.ok()) return 0;
    std::cerr << checked.status().message() << "\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  // Reading a line must not flush the output from the reader thread: every
  // line goes out under the shell's own lock.
  std::cin.tie(nullptr);
  // The shell outlives the App: events posted while the App winds down still
  // have somewhere to go.
  kestrelon::shell::HeadlessShell shell(std::cin, std::cout);
  // A request to end stops the engine by the shut-down path instead of
  // killing the client and leaving the engine behind. Set up before any
  // thread starts, so that no other thread takes the signals.
  auto endRequests = kestrelon::platform::EndRequests::Watch([&shell] { shell.End(); });
  auto app = kestrelon::app::App::NewApp(std::move(options));
  kestrelon::Status s = shell.Run(kestrelon::shell::DefaultWindowOptions(*app));
  if (!s.ok()) std::cerr << "启动失败: " << s.message() << "\n";
  return 0;
}
