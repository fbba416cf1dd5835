// The page channel: everything between the App and the page that does not
// depend on the web view, shared by both windows. A window keeps only its
// transport (how a message reaches the page) and the window itself.
//
// Threads: Post, PostEvent and PostReply may be called from any thread; the
// work they queue runs on the window's UI thread when it calls Drain, in the
// order it was queued. Everything else is for the UI thread. Each page call
// runs on a task of its own; JoinCalls (or the destructor) waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_context.h"
#include "base/json_read.h"
#include "base/status.h"
#include "base/task_group.h"

namespace kestrelon::app {
class App;
}

namespace kestrelon::shell {

// One message for the page: a JSON object whose "kind" names the bridge's
// handler for it ("reply", "event" or "visibility").
struct PageMessage {
  std::string_view kind;  // static text
  std::string json;
};

// The settling of call `id`: resolved with `value`, or rejected with `value`
// as the error text.
PageMessage ReplyMessage(const json::Value& id, bool ok, const json::Value& value);
PageMessage EventMessage(std::string_view name, const json::Value& payload);
// Whether the window can be seen (neither minimised nor covered).
PageMessage VisibilityMessage(bool visible);

// A message from the page, as the bridge script posts it.
struct PageRequest {
  enum class Kind { kCall, kClipboard, kCopy, kDrag };
  Kind kind = Kind::kDrag;
  json::Value id;    // an integer; none for a drag
  std::string op;    // a call's operation
  json::Value args;  // a call's arguments, an array
  std::string text;  // what a copy puts on the clipboard
};

// Anything else is nullopt: the page's own code can post too, and what it
// posts is ignored.
std::optional<PageRequest> ParsePageRequest(std::string_view text);

// Runs bound operation `op` on a task of `pool` and hands its outcome to
// `done` on that task. When the pool cannot take it, `done` gets the refusal
// on the calling thread.
void RunCall(CallPool& pool, app::App& app, std::string op, json::Value args,
             std::function<void(Result<json::Value>)> done);

class PageChannel {
 public:
  // What a window lends the channel.
  class Window {
   public:
    virtual ~Window() = default;
    // Asks the UI thread to call Drain once. Called under the channel's
    // lock, so it must be a leaf. Returns a token for CancelWake, 0 when the
    // request could not be made.
    virtual std::uintptr_t Wake() = 0;
    // Withdraws the pending wake-up `token` as the channel closes; under the
    // channel's lock.
    virtual void CancelWake(std::uintptr_t token) { (void)token; }
    // UI thread: hands messages to the page, in order. A transport that can
    // hand several over at once overrides SendAll.
    virtual void Send(const PageMessage& message) = 0;
    virtual void SendAll(const std::deque<PageMessage>& messages) {
      for (const auto& m : messages) Send(m);
    }
    // UI thread: the page asks to move the window, or to read the clipboard
    // (answered with a reply to `id`; a window without it ignores the ask).
    virtual void Drag() = 0;
    virtual void ReadClipboard(const json::Value& id) { (void)id; }
    // UI thread: the page asks to put `text` on the clipboard; answered with
    // a reply to `id` (a window without it refuses).
    virtual void WriteClipboard(const json::Value& id, const std::string& text);
    // UI thread: each "status" event, as it reaches the page (the tray
    // follows it).
    virtual void OnStatus(const json::Value& status) { (void)status; }
  };

  // Traffic events come every second; the page charts the last minute, so
  // older ones held while the window is unseen are dropped.
  static constexpr std::size_t kHeldTraffic = 60;

  explicit PageChannel(Window& window) : window_(window) {}
  ~PageChannel() { JoinCalls(); }
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // ---- any thread ----

  // Queues `fn` for the UI thread; false (and `fn` dropped) while closed.
  bool Post(std::function<void()> fn);
  // While the window cannot be seen, traffic events wait and reach the page
  // together, in their order, when it can be seen again or before any other
  // event, so the page sees the same sequence of events, only later; and the
  // web process is not woken each second for nothing it can show.
  void PostEvent(std::string_view name, const json::Value& payload);
  void PostReply(const json::Value& id, const Result<json::Value>& outcome);
  // The bound App, set for the duration of the window's run.
  app::App* app() const { return app_.load(); }

  // ---- UI thread ----

  void Drain();
  // Opening takes work again, with nothing held and the window counted as
  // seen. Closing drops queued work and its pending wake-up, so nothing
  // queued runs once the window (or the shell) is gone.
  void SetOpen(bool on);
  void Bind(app::App* app) { app_.store(app); }
  // Starts the bound App's start-up task; without any thread for it, start-up
  // runs here.
  void StartUp(app::ShellContext* ctx);
  // One message from the page, whose origin the window has checked.
  void Receive(std::string_view text);
  // Tells the page when the window's visibility changes; once it is seen
  // again, the held traffic follows and the App takes what the page shows
  // afresh from the engine's totals. False when nothing changed.
  bool SetUnseen(bool unseen);
  bool unseen() const { return unseen_; }
  // Runs `action` on a task of the call pool, as page calls run, for what
  // does not come from the page (the tray's menu): Disconnect can take
  // seconds, which the UI thread must not wait for. Nothing it returns goes
  // to the page; the status events tell it. False when the pool refused.
  bool RunAction(std::function<void(app::App&)> action);
  // Runs every call under way to its end; no call is taken after it.
  void JoinCalls() { calls_.StopAndJoin(); }

 private:
  void DeliverHeldTraffic();

  Window& window_;
  std::atomic<app::App*> app_{nullptr};

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::uintptr_t wake_ = 0;                  // guarded by mu_; the pending wake-up
  bool open_ = false;                        // guarded by mu_

  bool unseen_ = false;               // UI thread
  std::deque<PageMessage> held_;      // UI thread

  // The start-up task and the page's calls, a few at a time however many the
  // page makes at once.
  CallPool calls_{16};
};

}  // namespace kestrelon::shell
