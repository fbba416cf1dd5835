#include "shell/webkitgtk/tray_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

namespace kestrelon::shell::webkitgtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long the icon may stay unregistered while a watcher is there before
// it is built afresh; doubled after each rebuild, so a watcher that is only
// slow to answer is not flooded with registrations.
constexpr int kFirstPatienceSeconds = 3;
constexpr int kLongestPatienceSeconds = 60;
// A session bus that is not there yet (a desktop still logging in) is asked
// for again, ever less often: where there is none at all, each attempt
// forks to try to start one.
constexpr int kFirstBusRetrySeconds = 5;
constexpr int kLongestBusRetrySeconds = 300;

}  // namespace

struct GtkTray::Impl {
  Actions actions;
  std::string iconFolder;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* connect = nullptr;
  GtkWidget* disconnect = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* busWait = nullptr;
  guint busRetry = 0;
  int busRetrySeconds = kFirstBusRetrySeconds;
  guint watch = 0;        // the watcher's name, followed on `bus`
  guint patienceEnd = 0;  // a rebuild due while a watcher is there and the icon is not registered
  bool watcherPresent = false;
  bool registered = false;
  int patience = kFirstPatienceSeconds;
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

  void Build() {
    indicator = app_indicator_new("kestrelon", TrayIconName(drawn ? shown.look : TrayLook::kDisconnected),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconFolder.empty()) app_indicator_set_icon_theme_path(indicator, iconFolder.c_str());
    menu = gtk_menu_new();
    GtkWidget* show = Item("显示窗口", &actions.show);
    connect = Item("连接", &actions.connect);
    disconnect = Item("断开连接", &actions.disconnect);
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_widget_show(separator);
    Item("退出程序", &actions.quit);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A host sends the first click to the menu, whose first item shows the
    // window; the middle click shows it at once.
    app_indicator_set_secondary_activate_target(indicator, show);
    registered = false;
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(&Impl::OnConnectionChanged), this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void Teardown() {
    g_signal_handlers_disconnect_by_data(indicator, this);
    // Passive first, so that no host keeps showing an icon of a client that
    // has gone.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    // The library can keep a reference of its own for good (a watcher proxy
    // asked for before it had its bus), and with it the item's object path,
    // which a new icon of the same id needs: its bus side is taken down now.
    // The menu's server is let go first: the library's clean-up releases it
    // without forgetting it, and would release it again once the last
    // reference goes.
    g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator));
    g_object_unref(indicator);
    indicator = nullptr;
    // The menu went with it: the indicator held the only reference.
    menu = connect = disconnect = nullptr;
  }

  void Draw() {
    app_indicator_set_icon_full(indicator, TrayIconName(shown.look), shown.tooltip.c_str());
    app_indicator_set_title(indicator, shown.tooltip.c_str());
    gtk_widget_set_visible(connect, shown.canConnect);
    gtk_widget_set_visible(disconnect, shown.canDisconnect);
  }

  static void OnConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
    Impl& t = *static_cast<Impl*>(data);
    t.registered = connected != FALSE;
    if (t.registered) t.patience = kFirstPatienceSeconds;
    t.Wait();  // a watcher that went, or turned the icon away, brings the wait back
  }

  // The library registers the icon once, when it sees a watcher appear; if
  // that one attempt is lost (it saw the watcher before it had its own bus
  // connection, or the watcher did not answer), the icon stays off every
  // host for good. A watcher present and no registration for a while means
  // exactly that. The watcher's name is followed on the bus the notices
  // hold anyway, so nothing wakes while no watcher runs or the icon is in.
  void Wait() {
    const bool due = watcherPresent && !registered;
    if (!due && patienceEnd != 0) {
      g_source_remove(patienceEnd);
      patienceEnd = 0;
    } else if (due && patienceEnd == 0) {
      patienceEnd = g_timeout_add_seconds(patience, &Impl::OnPatienceEnd, this);
    }
  }

  static gboolean OnPatienceEnd(gpointer data) {
    Impl& t = *static_cast<Impl*>(data);
    t.patienceEnd = 0;
    g_message("the tray icon was not registered with the status notifier watcher in %d s; building it again",
              t.patience);
    t.patience = std::min(t.patience * 2, kLongestPatienceSeconds);
    t.Teardown();
    t.Build();
    t.Draw();
    t.Wait();
    return G_SOURCE_REMOVE;
  }

  static void OnWatcher(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    Impl& t = *static_cast<Impl*>(data);
    // With no watcher the library keeps to the older tray until one
    // appears, and registers itself then.
    t.watcherPresent = owner != nullptr;
    t.Wait();
  }
  static void OnWatcherAppeared(GDBusConnection* c, const gchar* name, const gchar* owner, gpointer data) {
    OnWatcher(c, name, owner, data);
  }
  static void OnWatcherVanished(GDBusConnection* c, const gchar* name, gpointer data) {
    OnWatcher(c, name, nullptr, data);
  }

  void GetBus() { g_bus_get(G_BUS_TYPE_SESSION, busWait, &Impl::OnBus, this); }

  static gboolean OnBusRetry(gpointer data) {
    Impl& t = *static_cast<Impl*>(data);
    t.busRetry = 0;
    t.GetBus();
    return G_SOURCE_REMOVE;
  }

  static void OnBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
      // Cancelled: the tray is gone, `data` with it.
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (cancelled) return;
      // No session bus yet: notices wait for it; the icon, which lost it
      // too, is built again once a watcher is seen on it.
      Impl& t = *static_cast<Impl*>(data);
      t.busRetry = g_timeout_add_seconds(t.busRetrySeconds, &Impl::OnBusRetry, &t);
      t.busRetrySeconds = std::min(t.busRetrySeconds * 2, kLongestBusRetrySeconds);
      return;
    }
    Impl& t = *static_cast<Impl*>(data);
    t.bus = bus;
    t.watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &Impl::OnWatcherAppeared, &Impl::OnWatcherVanished, &t, nullptr);
  }
};

GtkTray::GtkTray(Actions actions, const std::string& iconFolder) : impl_(std::make_unique<Impl>()) {
  Impl& t = *impl_;
  t.actions = std::move(actions);
  t.iconFolder = iconFolder;
  t.Build();
  t.busWait = g_cancellable_new();
  t.GetBus();
  Show(TrayView{});
}

GtkTray::~GtkTray() {
  Impl& t = *impl_;
  g_cancellable_cancel(t.busWait);
  g_object_unref(t.busWait);
  if (t.busRetry != 0) g_source_remove(t.busRetry);
  if (t.patienceEnd != 0) g_source_remove(t.patienceEnd);
  if (t.watch != 0) g_bus_unwatch_name(t.watch);
  if (t.bus != nullptr) g_object_unref(t.bus);
  t.Teardown();
}

void GtkTray::Show(const TrayView& view) {
  Impl& t = *impl_;
  if (t.drawn && view == t.shown) return;  // every status event would redraw the host's icon
  t.drawn = true;
  t.shown = view;
  t.Draw();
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
