#include "shell/headless_shell.h"

#include <system_error>
#include <thread>

#include "shell/page_channel.h"

namespace kestrelon::shell {

// Shared with the reader thread, which may still be blocked in a read when
// the shell is gone.
struct HeadlessShell::Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;  // guarded by mu
  bool eof = false;               // guarded by mu
  bool quit = false;              // guarded by mu
};

HeadlessShell::HeadlessShell(std::istream& in, std::ostream& out)
    : in_(in), out_(out), inbox_(std::make_shared<Inbox>()) {}

HeadlessShell::~HeadlessShell() { calls_.StopAndJoin(); }

void HeadlessShell::WriteLine(const json::Value& line) {
  std::string text = json::Compact(line);
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(outMu_);
    out_ << text << '\n';
    out_.flush();
    failed = !out_;
  }
  // Nobody reads the answers any more: as with the end of input, stop.
  if (failed) End();
}

void HeadlessShell::End() {
  std::lock_guard<std::mutex> lock(inbox_->mu);
  inbox_->quit = true;
  inbox_->cv.notify_all();
}

void HeadlessShell::PostEvent(std::string_view name, const json::Value& payload) {
  WriteLine(json::Value{{"event", name}, {"data", payload}});
}

void HeadlessShell::Minimise() { WriteLine(json::Value{{"event", "minimise"}}); }

// A quit request goes through the before-close hook on the calling task, as a
// window's would.
void HeadlessShell::Quit() {
  app::App* app = app_;
  if (app != nullptr && app->beforeClose(*this)) return;
  std::lock_guard<std::mutex> lock(inbox_->mu);
  inbox_->quit = true;
  inbox_->cv.notify_all();
}

bool HeadlessShell::HandleLine(app::App& app, const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    WriteLine(json::Value{{"id", nullptr}, {"error", "malformed line"}});
    return true;
  }
  json::Value msg = std::move(*parsed);
  json::Value id = msg.contains("id") ? msg["id"] : json::Value(nullptr);
  if (msg.contains("close")) {
    if (!msg["close"].is_boolean() || !msg["close"].get<bool>()) {
      WriteLine(json::Value{{"id", id}, {"error", "malformed line"}});
      return true;
    }
    bool vetoed = app.beforeClose(*this);
    WriteLine(json::Value{{"id", id}, {"vetoed", vetoed}});
    return vetoed;
  }
  if (!msg.contains("call") || !msg["call"].is_string()) {
    WriteLine(json::Value{{"id", id}, {"error", "malformed line"}});
    return true;
  }
  std::string op = msg["call"].get<std::string>();
  json::Value args = msg.contains("args") ? msg["args"] : json::Value::array();
  if (args.is_null()) args = json::Value::array();
  RunCall(calls_, app, std::move(op), std::move(args), [this, id](Result<json::Value> result) {
    if (result.ok()) {
      WriteLine(json::Value{{"id", id}, {"result", *result}});
    } else {
      WriteLine(json::Value{{"id", id}, {"error", result.status().message()}});
    }
  });
  return true;
}

Status HeadlessShell::Run(const WindowOptions& options) {
  if (options.bound == nullptr) return Status::Error("no bound object");
  app::App& app = *options.bound;
  app_ = &app;

  std::thread reader;
  auto read = [inbox = inbox_, &in = in_] {
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::lock_guard<std::mutex> lock(inbox->mu);
      inbox->lines.push_back(std::move(line));
      inbox->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(inbox->mu);
    inbox->eof = true;
    inbox->cv.notify_all();
  };
  try {
    reader = std::thread(read);
  } catch (const std::system_error& e) {
    app_ = nullptr;
    return Status::Error(std::string("cannot read the input: ") + e.what());
  }
  // The reader may stay blocked on input that never ends; it only touches the
  // shared inbox, so it may outlive the shell.
  reader.detach();

  // Without any thread for it, start-up runs here before the first line.
  if (!calls_.Post([this, &app] { app.startup(this); }).ok()) app.startup(this);

  for (;;) {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(inbox_->mu);
      inbox_->cv.wait(lock, [&] { return inbox_->quit || !inbox_->lines.empty() || inbox_->eof; });
      if (inbox_->quit) break;
      if (inbox_->lines.empty()) break;  // end of input
      line = std::move(inbox_->lines.front());
      inbox_->lines.pop_front();
    }
    if (!HandleLine(app, line)) break;
  }

  app.shutdown();
  // Calls still under way finish before the App goes away.
  calls_.StopAndJoin();
  app_ = nullptr;
  return Status::OK();
}

}  // namespace kestrelon::shell
