// kestrelon.exe: the desktop client on Windows.
#include <windows.h>

#include <iostream>
#include <string>

#include "app/app.h"
#include "platform/digest.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "shell/webview2/runtime_check.h"
#include "shell/webview2/webview2_shell.h"
#include "store/directories.h"

int main() {
  // The shell outlives the App: events posted while the App winds down still
  // have somewhere to go (they are dropped once the window is closed).
  kestrelon::shell::WebView2Shell shell(KESTRELON_WEBVIEW2_BOOTSTRAPPER_URL);
  // A second copy would remove the first copy's engine at its start; it only
  // brings the first copy's window forward and ends. Copies that share a data
  // folder are one client.
  auto folder = kestrelon::platform::Sha256(kestrelon::platform::RoamingDataFolder());
  std::string name = "kestrelon-client-" + kestrelon::platform::HexLower(folder.data(), 8);
  auto instance = kestrelon::platform::SingleInstance::Claim(name, kestrelon::store::dataDir(), [&shell] { shell.Raise(); });
  // Without the claim this copy cannot know it is the only one, and running
  // anyway would remove a first copy's engine at start-up; ending with the
  // reason is the safe outcome (and a hung first copy needs the user anyway).
  if (!instance.ok()) {
    if (::GetStdHandle(STD_ERROR_HANDLE) != nullptr) {
      std::cerr << "启动失败: " << instance.status().message() << std::endl;
    }
    return 1;
  }
  if (!(*instance)->first()) return 0;

  auto app = kestrelon::app::App::NewApp();
  kestrelon::Status s = shell.Run(kestrelon::shell::DefaultWindowOptions(*app));
  // A windowed program has no standard error unless whoever started it
  // redirected one; only then is there anyone to read the line.
  if (!s.ok() && ::GetStdHandle(STD_ERROR_HANDLE) != nullptr) std::cerr << "启动失败: " << s.message() << std::endl;
  // A start that failed must not look like a clean exit to whatever started
  // it (an installer, the logon task); declining the runtime is the user's
  // own choice, not a failure.
  return s.ok() || s.IsDeclined() ? 0 : 1;
}
