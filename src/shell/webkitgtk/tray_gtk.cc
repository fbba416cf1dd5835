#include "shell/webkitgtk/tray_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace kestrelon::shell::webkitgtk {

struct GtkTray::Impl {
  Actions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* connect = nullptr;
  GtkWidget* disconnect = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* busWait = nullptr;
  TrayView shown;
  bool drawn = false;

  static void OnItem(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

  GtkWidget* Item(const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::OnItem), action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
  }

  static void OnBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
      // Cancelled (the tray is gone, `data` with it) or no session bus:
      // notices are simply not shown.
      g_error_free(error);
      return;
    }
    static_cast<Impl*>(data)->bus = bus;
  }
};

GtkTray::GtkTray(Actions actions, const std::string& iconFolder) : impl_(std::make_unique<Impl>()) {
  Impl& t = *impl_;
  t.actions = std::move(actions);
  t.indicator = app_indicator_new("kestrelon", TrayIconName(TrayLook::kDisconnected),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!iconFolder.empty()) app_indicator_set_icon_theme_path(t.indicator, iconFolder.c_str());
  t.menu = gtk_menu_new();
  GtkWidget* show = t.Item("显示窗口", &t.actions.show);
  t.connect = t.Item("连接", &t.actions.connect);
  t.disconnect = t.Item("断开连接", &t.actions.disconnect);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), separator);
  gtk_widget_show(separator);
  t.Item("退出程序", &t.actions.quit);
  app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
  // A host sends the first click to the menu, whose first item shows the
  // window; the middle click shows it at once.
  app_indicator_set_secondary_activate_target(t.indicator, show);
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  t.busWait = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, t.busWait, &Impl::OnBus, &t);
  Show(TrayView{});
}

GtkTray::~GtkTray() {
  Impl& t = *impl_;
  g_cancellable_cancel(t.busWait);
  g_object_unref(t.busWait);
  if (t.bus != nullptr) g_object_unref(t.bus);
  // Passive first, so that no host keeps showing an icon of a client that
  // has gone.
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(t.indicator);
}

void GtkTray::Show(const TrayView& view) {
  Impl& t = *impl_;
  if (t.drawn && view == t.shown) return;  // every status event would redraw the host's icon
  t.drawn = true;
  t.shown = view;
  app_indicator_set_icon_full(t.indicator, TrayIconName(view.look), view.tooltip.c_str());
  app_indicator_set_title(t.indicator, view.tooltip.c_str());
  gtk_widget_set_visible(t.connect, view.canConnect);
  gtk_widget_set_visible(t.disconnect, view.canDisconnect);
}

void GtkTray::Notify(const Notice& notice) {
  Impl& t = *impl_;
  if (t.bus == nullptr) return;
  // Daemons may read the body as markup; the status text can be the panel's.
  gchar* body = g_markup_escape_text(notice.body.c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("kestrelon"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("network"));
  // Asynchronous and unanswered: a daemon that is slow or absent holds
  // nothing up.
  g_dbus_connection_call(t.bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Kestrelon 直播端", 0u, "kestrelon", notice.title.c_str(),
                                       body, &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_free(body);
}

}  // namespace kestrelon::shell::webkitgtk
