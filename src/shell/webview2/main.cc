// kestrelon.exe: the desktop client in its WebView2 window.
#include "shell/client_main.h"
#include "shell/webview2/runtime_check.h"
#include "shell/webview2/webview2_shell.h"

int main() {
  // The shell outlives the App: events posted while the App winds down still
  // have somewhere to go (they are dropped once the window is closed).
  kestrelon::shell::WebView2Shell shell(KESTRELON_WEBVIEW2_BOOTSTRAPPER_URL);
  return kestrelon::shell::RunClient({
      .shell = &shell,
      .raise = [&shell] { shell.Raise(); },
      .userChoseNotToStart = [](const kestrelon::Status& s) {
        return s.IsDeclined();
      },
  });
}
