// Built on Launch alone, so every platform shares it.
#include "platform/process.h"

#include <string>
#include <utility>

namespace kestrelon::platform {

Result<int> RunAndWait(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> time_limit) {
  LaunchOptions options;
  options.program = program;
  options.search_path = true;
  options.args = args;
  auto process = Launch(options);
  if (!process.ok()) return process.status();
  ExitStatus exit;
  if (time_limit) {
    auto r = process->WaitForExitWithTimeout(*time_limit);
    if (!r) {
      process->Kill();
      process->WaitForExit();
      return Status::Error(program + ": no end within " + std::to_string(time_limit->count()) + " ms");
    }
    exit = std::move(*r);
  } else {
    exit = process->WaitForExit();
  }
  if (!exit.error.empty() || exit.signal != 0) return Status::Error(program + ": " + exit.ToStatus().message());
  return exit.code;
}

}  // namespace kestrelon::platform
