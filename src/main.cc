// kestrelon: the desktop client in its WebKitGTK window.
#include "shell/client_main.h"
#include "shell/webkitgtk/webkit_shell.h"

int main() {
  // The shell outlives the App: events posted while the App winds down still
  // have somewhere to go (they are dropped once the window is closed).
  kestrelon::shell::WebKitShell shell;
  return kestrelon::shell::RunClient({.shell = &shell, .raise = [&shell] { shell.Raise(); }});
}
