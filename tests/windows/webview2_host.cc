// The WebView2 shell around a real App whose panel and connectivity check
// the test chooses, for the end-to-end test on the stand-in runtime (the
// client itself takes no options, and its check goes to the public service).
//
//   webview2_host --exe-dir DIR --panel URL --echo URL [--show-after MS] [--raise-after MS]
//
// --raise-after asks the window forward that long after it was made, as a
// second copy of the client would.
#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/webview2/webview2_shell.h"

// Whether this process has made its window yet.
bool HasWindow() {
  for (HWND h = nullptr; (h = ::FindWindowExW(nullptr, h, L"KestrelonWindow", nullptr)) != nullptr;) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(h, &pid);
    if (pid == ::GetCurrentProcessId()) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  kestrelon::app::AppOptions options;
  std::chrono::milliseconds showAfter = std::chrono::seconds(5);
  int raiseAfter = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--exe-dir") options.exeDir = argv[i + 1];
    if (flag == "--panel") options.defaultPanelURL = argv[i + 1];
    if (flag == "--echo") options.echoURL = argv[i + 1];
    if (flag == "--show-after") showAfter = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    if (flag == "--raise-after") raiseAfter = std::stoi(argv[i + 1]);
  }
  // Nothing may be downloaded in a test; the runtime is installed by it.
  kestrelon::shell::WebView2Shell shell("http://127.0.0.1:9/", showAfter);
  if (raiseAfter >= 0) {
    std::thread([&shell, raiseAfter] {
      while (!HasWindow()) ::Sleep(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(raiseAfter));
      shell.Raise();
    }).detach();
  }
  auto app = kestrelon::app::App::NewApp(options);
  kestrelon::Status s = shell.Run(kestrelon::shell::DefaultWindowOptions(*app));
  if (!s.ok()) std::cerr << "启动失败: " << s.message() << std::endl;
  return 0;
}
