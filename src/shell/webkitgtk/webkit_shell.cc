#include "shell/webkitgtk/webkit_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/bridge.h"
#include "platform/paths.h"
#include "shell/bridge_script.h"
#include "shell/page_channel.h"
#include "platform/files.h"
#include "shell/page_policy.h"
#include "shell/tray_model.h"
#include "shell/webkitgtk/tray_gtk.h"

namespace kestrelon::shell {
namespace {

constexpr const char* kScheme = "kestrelon";
constexpr const char* kPageURI = "kestrelon://app/";
constexpr const char* kCrashText = "The web view process crashed and the application needs to be restarted.";

bool IsPageURI(const char* uri) {
  return uri != nullptr && std::string_view(uri).rfind(kPageURI, 0) == 0;
}

// Where the web view keeps its storage and cache: a folder named after the
// executable in the roaming data folder (the program's folder when there is
// none, as for the client's own files).
std::string WebDataFolder() {
  std::string exe = platform::ExecutablePath();
  std::string base = platform::RoamingDataFolder();
  if (base.empty()) base = platform::DirName(exe);
  std::string name = exe.empty() ? "kestrelon" : platform::BaseName(exe);
  return platform::JoinPath(base, name);
}

}  // namespace

namespace webkitgtk {

// Everything the window needs, shared with the work queued on the main loop.
struct ShellState : std::enable_shared_from_this<ShellState>, PageChannel::Window {
  explicit ShellState(app::ShellContext* c) : ctx(c) {}

  // ---- the page channel's transport (main thread but Wake) ----

  // Only `this` crosses GLib, whose hand-over the race detector cannot see;
  // the channel's lock orders everything the queued work touches.
  std::uintptr_t Wake() override {
    return g_idle_add_full(G_PRIORITY_DEFAULT, &ShellState::DrainSource, this, nullptr);
  }
  void CancelWake(std::uintptr_t token) override { g_source_remove(static_cast<guint>(token)); }
  static gboolean DrainSource(gpointer p) {
    static_cast<ShellState*>(p)->channel.Drain();
    return G_SOURCE_REMOVE;
  }

  void Send(const PageMessage& m) override { RunScript(PageScript(m.kind, m.json)); }
  // One script for them all: each would wake the web process on its own.
  void SendAll(const std::deque<PageMessage>& messages) override {
    std::string all;
    for (const auto& m : messages) all += PageScript(m.kind, m.json) + ";\n";
    RunScript(all);
  }
  void Drag() override;
  void ReadClipboard(const json::Value& id) override;
  void OnStatus(const json::Value& status) override {
    app::App* app = channel.app();
    bool noticesOn = app != nullptr && app->GetSettings().Notify;
    bool focused = window != nullptr && gtk_window_is_active(GTK_WINDOW(window));
    auto notice = trayModel.OnStatus(status, TrayModel::Clock::now(), focused, noticesOn);
    if (tray == nullptr) return;
    tray->Show(trayModel.view());
    if (notice) tray->Notify(*notice);
  }

  void ShowWindow() {
    if (window == nullptr) return;
    // A page that never loads would otherwise leave an invisible copy that
    // every later start only asks to come forward: show the window anyway.
    shown = true;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  void StartTray(const std::string& iconFolder) {
    GtkTray::Actions actions;
    actions.show = [this] { ShowWindow(); };
    actions.connect = [this] {
      channel.RunAction([](app::App& a) {
        std::string code = a.GetSavedCode();
        if (!code.empty()) (void)a.Redeem(code);
      });
    };
    actions.disconnect = [this] { channel.RunAction([](app::App& a) { (void)a.Disconnect(); }); };
    // The page's own quit, so a connected user is asked as the page's
    // button asks; without a page to ask, the quit goes ahead.
    actions.quit = [this] {
      if (view == nullptr || crashed || !shown) {
        channel.RunAction([](app::App& a) { a.QuitApp(); });
        return;
      }
      ShowWindow();
      RunScript("doQuit(null)");
    };
    tray = std::make_unique<GtkTray>(std::move(actions), iconFolder);
  }
  void WriteClipboard(const json::Value& id, const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // The report is still there once the client has ended.
    gtk_clipboard_store(clipboard);
    Send(ReplyMessage(id, true, json::Value(nullptr)));
  }

  // ---- main thread ----

  void RunScript(const std::string& script) {
    if (view == nullptr || crashed) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void CloseWindow() {
    if (window != nullptr) gtk_widget_destroy(window);  // "destroy" ends the loop
  }

  // The page stops its motion while the window cannot be seen. The web view
  // does not notice a covered window, nor a minimised one under every window
  // manager, so the shell tells the page on each change.
  void SetUnseen(bool nowIconified, bool nowObscured) {
    iconified = nowIconified;
    obscured = nowObscured;
    channel.SetUnseen(iconified || obscured);
  }

  app::ShellContext* const ctx;
  std::string_view page;

  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool shown = false;
  bool crashed = false;
  bool iconified = false;
  bool obscured = false;
  // The last primary press in the web view, for a drag the page asks for.
  struct {
    bool down = false;
    double x = 0, y = 0;
    guint32 time = 0;
  } press;

  TrayModel trayModel;
  std::unique_ptr<GtkTray> tray;

  // Last, so that the calls it joins as it goes find the rest still here.
  PageChannel channel{*this};
};

}  // namespace webkitgtk

namespace {

using Impl = webkitgtk::ShellState;

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!IsPageURI(webkit_uri_scheme_request_get_uri(request)) || (path != "/" && path != "/index.html")) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(s->page.data(), static_cast<gssize>(s->page.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(s->page.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  // Only the page itself may call the backend.
  if (s->view == nullptr || !IsPageURI(webkit_web_view_get_uri(s->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  s->channel.Receive(message);
}

struct ClipboardRequest {
  std::shared_ptr<Impl> shell;
  json::Value id;
};

void OnClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ClipboardRequest> req(static_cast<ClipboardRequest*>(data));
  req->shell->Send(ReplyMessage(req->id, true, json::Value(text ? text : "")));
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (s->crashed) return TRUE;
  app::App* app = s->channel.app();
  return app != nullptr && app->beforeClose(*s->ctx) ? TRUE : FALSE;
}

void OnDestroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  // Nothing reaches the page from here on.
  s->channel.SetOpen(false);
  s->tray.reset();  // leaving the window always leaves the icon
  if (s->view != nullptr) g_signal_handlers_disconnect_by_data(s->view, s);
  s->window = nullptr;
  s->view = nullptr;
  if (s->loop != nullptr) g_main_loop_quit(s->loop);
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  bool iconified = (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
  s->SetUnseen(iconified, s->obscured);
  return FALSE;
}

// Only where windows are not composited does X say that one is covered;
// elsewhere a window always counts as seen unless it is minimised.
gboolean OnVisibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  s->SetUnseen(s->iconified, event->state == GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || s->shown || s->window == nullptr) return;
  s->shown = true;
  gtk_widget_show(s->window);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (IsPageURI(uri)) return FALSE;  // the default: go ahead
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The paste button reads the clipboard; the page needs nothing else, so
// every other request is refused without a prompt, and no download starts.
gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu; the page handles its own right-click
}

gboolean OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

// Reload, find, print, zoom, caret browsing and the inspector have no keys.
gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
  guint key = gdk_keyval_to_lower(event->keyval);
  switch (key) {
    case GDK_KEY_F3:
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F12:
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_Find:
    case GDK_KEY_Print:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return TRUE;
    default:
      break;
  }
  guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if ((mods & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (key) {
    case GDK_KEY_r:
    case GDK_KEY_f:
    case GDK_KEY_g:
    case GDK_KEY_p:
    case GDK_KEY_u:
    case GDK_KEY_i:
    case GDK_KEY_j:
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;  // no zoom
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) {
    s->press.down = event->type == GDK_BUTTON_PRESS;
    s->press.x = event->x_root;
    s->press.y = event->y_root;
    s->press.time = event->time;
  }
  return FALSE;
}

gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<Impl*>(data)->press.down = false;
  return FALSE;
}

// Being told to end (logout, Ctrl-C, kill) ends the window as a close that
// cannot be vetoed would, so `shutdown` stops the engine on the way out.
gboolean OnEndSignal(gpointer data) {
  static_cast<Impl*>(data)->CloseWindow();
  return G_SOURCE_CONTINUE;
}

// The web view cannot go on without its web process; neither hook runs, and
// a running engine is left for the next start to remove.
void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  s->crashed = true;
  s->channel.SetOpen(false);
  GtkWidget* dialog = gtk_message_dialog_new(s->shown ? GTK_WINDOW(s->window) : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", kCrashText);
  gtk_window_set_title(GTK_WINDOW(dialog), "Error");
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::_Exit(-1);
}

}  // namespace

void webkitgtk::ShellState::Drag() {
  if (!press.down || window == nullptr) return;
  press.down = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, static_cast<gint>(press.x),
                             static_cast<gint>(press.y), press.time);
}

void webkitgtk::ShellState::ReadClipboard(const json::Value& id) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &OnClipboardText,
                             new ClipboardRequest{shared_from_this(), id});
}

WebKitShell::WebKitShell() : impl_(std::make_shared<webkitgtk::ShellState>(static_cast<app::ShellContext*>(this))) {}

WebKitShell::~WebKitShell() {
  impl_->channel.SetOpen(false);
  impl_->channel.JoinCalls();
}

Status WebKitShell::Run(const WindowOptions& options) {
  if (options.bound == nullptr) return Status::Error("no bound object");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    return Status::Error(std::string("cannot open display") + (name ? std::string(" ") + name : ""));
  }
  webkitgtk::ShellState& s = *impl_;
  app::App& app = *options.bound;
  s.page = options.page;
  s.shown = false;
  s.crashed = false;
  s.iconified = false;
  s.obscured = false;

  std::string dataDir = WebDataFolder();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", dataDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page, never browsed away from: keep no cache of other documents.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &OnSchemeRequest, &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = BridgeScript(BridgeTransport::kWebKit, app::BoundOperations());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::kestrelon", G_CALLBACK(OnScriptMessage), &s);
  webkit_user_content_manager_register_script_message_handler(content, "kestrelon");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Composited mode redraws the whole window for every frame of motion, which
  // without a GPU (software GL) costs a core while the orb animates. Painting
  // only the changed rectangles is an order of magnitude cheaper for this
  // mostly still page; what it gives up is backdrop blur, which over the
  // already blurred background is hardly visible.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  // Any alpha but 0 shows the colour opaque until the page paints.
  GdkRGBA bg{options.bgRed / 255.0, options.bgGreen / 255.0, options.bgBlue / 255.0, options.bgAlpha == 0 ? 0.0 : 1.0};
  webkit_web_view_set_background_color(s.view, &bg);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.minWidth;
  geometry.min_height = options.minHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(window, "kestrelon");
  if (bg.alpha > 0) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rule = g_strdup_printf("window { background-color: rgb(%d,%d,%d); }", options.bgRed, options.bgGreen,
                                  options.bgBlue);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(s.window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  gtk_widget_show(GTK_WIDGET(s.view));  // the window itself waits for the first load

  g_signal_connect(s.window, "delete-event", G_CALLBACK(OnDelete), &s);
  g_signal_connect(s.window, "destroy", G_CALLBACK(OnDestroy), &s);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(OnKeyPress), &s);
  gtk_widget_add_events(s.window, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(s.window, "window-state-event", G_CALLBACK(OnWindowState), &s);
  g_signal_connect(s.window, "visibility-notify-event", G_CALLBACK(OnVisibility), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(OnLoadChanged), &s);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &s);
  g_signal_connect(s.view, "permission-request", G_CALLBACK(OnPermissionRequest), &s);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(OnContextMenu), &s);
  g_signal_connect(s.view, "print", G_CALLBACK(OnPrint), &s);
  g_signal_connect(s.view, "scroll-event", G_CALLBACK(OnScroll), &s);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(OnButtonPress), &s);
  g_signal_connect(s.view, "button-release-event", G_CALLBACK(OnButtonRelease), &s);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &s);

  s.loop = g_main_loop_new(nullptr, FALSE);
  std::vector<guint> signalSources;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signalSources.push_back(g_unix_signal_add(sig, &OnEndSignal, &s));
  s.channel.Bind(&app);
  s.channel.SetOpen(true);
  std::string icons = platform::JoinPath(app.exeDir(), "icons");
  s.StartTray(platform::CanStat(icons) ? icons : "");
  s.channel.StartUp(s.ctx);  // before the page loads
  webkit_web_view_load_uri(s.view, kPageURI);

  g_main_loop_run(s.loop);

  for (guint id : signalSources) g_source_remove(id);
  s.channel.SetOpen(false);
  s.tray.reset();  // the icon goes with the window
  s.CloseWindow();
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  app.shutdown();
  // Calls still under way finish before the App can go away.
  s.channel.JoinCalls();
  s.channel.Bind(nullptr);
  return Status::OK();
}

void WebKitShell::PostEvent(std::string_view name, const json::Value& payload) {
  impl_->channel.PostEvent(name, payload);
}

// A quit request goes through the before-close hook on the calling task, as
// a close of the window does on the main thread.
void WebKitShell::Quit() {
  app::App* app = impl_->channel.app();
  if (app != nullptr && app->beforeClose(*this)) return;
  impl_->channel.Post([s = impl_.get()] { s->CloseWindow(); });
}

void WebKitShell::Minimise() {
  impl_->channel.Post([s = impl_.get()] {
    if (s->window != nullptr) gtk_window_iconify(GTK_WINDOW(s->window));
  });
}

void WebKitShell::Raise() {
  impl_->channel.Post([s = impl_.get()] { s->ShowWindow(); });
}

namespace {

struct Evaluation {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // guarded by mu
  Result<std::string> value = Status::Error("not run");  // guarded by mu

  void Finish(Result<std::string> v) {
    std::lock_guard<std::mutex> lock(mu);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
};

void OnEvaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<Evaluation>> ev(static_cast<std::shared_ptr<Evaluation>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    (*ev)->Finish(Status::Error(error ? error->message : "script failed"));
    if (error) g_error_free(error);
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* j = jsc_value_to_json(value, 0)) {
      text = j;
      g_free(j);
    }
  }
  g_object_unref(value);
  (*ev)->Finish(text);
}

}  // namespace

Result<std::string> WebKitShell::EvaluateForTest(const std::string& body, std::chrono::milliseconds limit) {
  auto ev = std::make_shared<Evaluation>();
  bool posted = impl_->channel.Post([s = impl_.get(), body, ev] {
    if (s->view == nullptr) {
      ev->Finish(Status::Error("no page"));
      return;
    }
    webkit_web_view_call_async_javascript_function(s->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, &OnEvaluated,
                                                   new std::shared_ptr<Evaluation>(ev));
  });
  if (!posted) return Status::Error("no window");
  std::unique_lock<std::mutex> lock(ev->mu);
  if (!ev->cv.wait_for(lock, limit, [&] { return ev->done; })) return Status::Error("script timed out");
  return ev->value;
}

}  // namespace kestrelon::shell
