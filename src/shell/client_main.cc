#include "shell/client_main.h"

#include <iostream>
#include <string>

#include "app/app.h"
#include "platform/digest.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "store/directories.h"

namespace kestrelon::shell {

namespace {

int FailedStart(const Status& s) {
  if (platform::HasStandardError()) std::cerr << "启动失败: " << s.message() << std::endl;
  return 1;
}

}  // namespace

int RunClient(const ClientWindow& window) {
  // A second copy would remove the first copy's engine at its start; it only
  // brings the first copy's window forward and ends. Copies that share a data
  // folder are one client.
  auto folder = platform::Sha256(platform::RoamingDataFolder());
  std::string name = "kestrelon-client-" + platform::HexLower(folder.data(), 8);
  auto instance = platform::SingleInstance::Claim(name, store::dataDir(), window.raise);
  // Without the claim this copy cannot know it is the only one, and running
  // anyway would remove a first copy's engine at start-up; ending with the
  // reason is the safe outcome (and a hung first copy needs the user anyway).
  if (!instance.ok()) return FailedStart(instance.status());
  if (!(*instance)->first()) return 0;

  auto app = app::App::NewApp();
  Status s = window.shell->Run(DefaultWindowOptions(*app));
  if (s.ok()) return 0;
  // Declining the runtime is the user's own choice, not a failure, though
  // the line still says why nothing ran.
  const int code = FailedStart(s);
  return window.userChoseNotToStart && window.userChoseNotToStart(s) ? 0 : code;
}

}  // namespace kestrelon::shell
