#include "shell/page_channel.h"

#include <utility>

#include "app/app.h"
#include "app/bridge.h"

namespace kestrelon::shell {

PageMessage ReplyMessage(const json::Value& id, bool ok, const json::Value& value) {
  return {"reply", json::Compact(json::Value{{"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", value}})};
}

PageMessage EventMessage(std::string_view name, const json::Value& payload) {
  return {"event", json::Compact(json::Value{{"kind", "event"}, {"name", name}, {"payload", payload}})};
}

PageMessage VisibilityMessage(bool visible) {
  return {"visibility", json::Compact(json::Value{{"kind", "visibility"}, {"visible", visible}})};
}

std::optional<PageRequest> ParsePageRequest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& msg = *parsed;
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  PageRequest request;
  if (k == "drag") return request;

  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_integer()) return std::nullopt;
  request.id = *id;
  if (k == "clipboard") {
    request.kind = PageRequest::Kind::kClipboard;
    return request;
  }
  if (k == "copy") {
    auto copied = msg.find("text");
    if (copied == msg.end() || !copied->is_string()) return std::nullopt;
    request.kind = PageRequest::Kind::kCopy;
    request.text = copied->get<std::string>();
    return request;
  }
  if (k != "call") return std::nullopt;
  auto op = msg.find("op");
  if (op == msg.end() || !op->is_string()) return std::nullopt;
  request.kind = PageRequest::Kind::kCall;
  request.op = op->get<std::string>();
  auto args = msg.find("args");
  request.args = args != msg.end() && args->is_array() ? *args : json::Value::array();
  return request;
}

void PageChannel::Window::WriteClipboard(const json::Value& id, const std::string&) {
  Send(ReplyMessage(id, false, json::Value("no clipboard")));
}

void RunCall(CallPool& pool, app::App& app, std::string op, json::Value args,
             std::function<void(Result<json::Value>)> done) {
  Status posted = pool.Post([&app, op = std::move(op), args = std::move(args), done] {
    done(app::CallBound(app, op, args));
  });
  if (!posted.ok()) done(Status::Error("cannot run the call: " + posted.message()));
}

// The wake-up is a leaf call (GLib's own lock, or a posted window message),
// so making it under `mu_` is safe.
bool PageChannel::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return false;
  queue_.push_back(std::move(fn));
  if (wake_ == 0) wake_ = window_.Wake();
  return true;
}

void PageChannel::PostEvent(std::string_view name, const json::Value& payload) {
  bool traffic = name == "traffic";
  if (name == "status") {
    Post([this, m = EventMessage(name, payload), payload]() {
      DeliverHeldTraffic();
      window_.Send(m);
      window_.OnStatus(payload);
    });
    return;
  }
  Post([this, traffic, m = EventMessage(name, payload)]() mutable {
    if (traffic && unseen_) {
      held_.push_back(std::move(m));
      if (held_.size() > kHeldTraffic) held_.pop_front();
      return;
    }
    DeliverHeldTraffic();
    window_.Send(m);
  });
}

void PageChannel::PostReply(const json::Value& id, const Result<json::Value>& outcome) {
  PageMessage m = outcome.ok() ? ReplyMessage(id, true, *outcome)
                               : ReplyMessage(id, false, json::Value(outcome.status().message()));
  Post([this, m = std::move(m)] { window_.Send(m); });
}

void PageChannel::Drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(queue_);
    wake_ = 0;
  }
  for (auto& fn : batch) fn();
}

void PageChannel::SetOpen(bool on) {
  if (on) {
    unseen_ = false;
    held_.clear();
  }
  std::lock_guard<std::mutex> lock(mu_);
  open_ = on;
  if (on) return;
  queue_.clear();
  if (wake_ != 0) window_.CancelWake(wake_);
  wake_ = 0;
}

void PageChannel::StartUp(app::ShellContext* ctx) {
  app::App* a = app();
  if (a == nullptr) return;
  if (!calls_.Post([a, ctx] { a->startup(ctx); }).ok()) a->startup(ctx);
}

void PageChannel::Receive(std::string_view text) {
  std::optional<PageRequest> request = ParsePageRequest(text);
  if (!request) return;
  switch (request->kind) {
    case PageRequest::Kind::kDrag:
      window_.Drag();
      return;
    case PageRequest::Kind::kClipboard:
      window_.ReadClipboard(request->id);
      return;
    case PageRequest::Kind::kCopy:
      window_.WriteClipboard(request->id, request->text);
      return;
    case PageRequest::Kind::kCall:
      break;
  }
  app::App* a = app();
  if (a == nullptr) return;
  RunCall(calls_, *a, std::move(request->op), std::move(request->args),
          [this, id = request->id](Result<json::Value> outcome) { PostReply(id, outcome); });
}

bool PageChannel::RunAction(std::function<void(app::App&)> action) {
  app::App* a = app();
  if (a == nullptr) return false;
  return calls_.Post([a, action = std::move(action)] { action(*a); }).ok();
}

bool PageChannel::SetUnseen(bool now) {
  if (now == unseen_) return false;
  unseen_ = now;
  window_.Send(VisibilityMessage(!now));
  if (now) return true;
  DeliverHeldTraffic();
  if (app::App* a = app()) a->windowShown();
  return true;
}

void PageChannel::DeliverHeldTraffic() {
  if (held_.empty()) return;
  std::deque<PageMessage> held;
  held.swap(held_);
  window_.SendAll(held);
}

}  // namespace kestrelon::shell
