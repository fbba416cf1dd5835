// The notification-area icon (a StatusNotifierItem through
// libayatana-appindicator, which falls back to the older tray where no host
// runs) and desktop notices (org.freedesktop.Notifications on the session
// bus). Drawn from TrayModel's view; the menu's actions are the window's.
//
// Threads: GTK's main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/tray_model.h"

namespace kestrelon::shell::webkitgtk {

class GtkTray {
 public:
  struct Actions {
    std::function<void()> show, connect, disconnect, quit;
  };

  // `iconFolder`: a theme folder holding the tray icons, or empty for the
  // installed theme.
  GtkTray(Actions actions, const std::string& iconFolder);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void Show(const TrayView& view);
  void Notify(const Notice& notice);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelon::shell::webkitgtk
