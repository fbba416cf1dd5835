// kestrelon: the desktop client.
#include <iostream>
#include <string>

#include "app/app.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/webkitgtk/webkit_shell.h"

int main() {
  // The shell outlives the App: events posted while the App winds down still
  // have somewhere to go (they are dropped once the window is closed).
  kestrelon::shell::WebKitShell shell;
  // A second copy would remove the first copy's engine at its start; it only
  // brings the first copy's window forward and ends. Copies that share a data
  // folder are one client.
  auto folder = kestrelon::platform::Sha256(kestrelon::platform::RoamingDataFolder());
  std::string name = "kestrelon-client-" + kestrelon::platform::HexLower(folder.data(), 8);
  auto instance = kestrelon::platform::SingleInstance::Claim(name, [&shell] { shell.Raise(); });
  if (instance.ok() && !(*instance)->first()) return 0;

  auto app = kestrelon::app::App::NewApp();
  kestrelon::Status s = shell.Run(kestrelon::shell::DefaultWindowOptions(*app));
  if (!s.ok()) std::cerr << "启动失败: " << s.message() << "\n";
  return 0;
}
