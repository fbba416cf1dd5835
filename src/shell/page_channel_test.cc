// The page channel without a web view: what the page posts, what it is sent,
// the UI-thread queue, and the traffic held while the window is unseen.
#include "shell/page_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "shell/bridge_script.h"
#include "support/test_support.h"

namespace kestrelon::shell {
namespace {

using ::kestrelon::testing::TempDir;

// A window that records what the channel asks of it. Calls reach it from the
// pool's tasks only through Post, whose wake-ups the tests read after the
// tasks are joined.
struct Recorder : PageChannel::Window {
  std::uintptr_t token = 7;  // what the next wake-up returns
  int wakes = 0;
  std::vector<std::uintptr_t> cancelled;
  std::vector<std::string> sent;  // one short line a message
  int drags = 0;
  std::vector<json::Value> clipboard;

  std::uintptr_t Wake() override {
    ++wakes;
    return token;
  }
  void CancelWake(std::uintptr_t t) override { cancelled.push_back(t); }
  void Send(const PageMessage& m) override {
    json::Value v = *json::Parse(m.json);
    EXPECT_EQ(v["kind"], m.kind);
    if (m.kind == "event") sent.push_back(v["name"].get<std::string>() + " " + v["payload"].dump());
    if (m.kind == "visibility") sent.push_back(std::string("visible ") + v["visible"].dump());
    if (m.kind == "reply") sent.push_back("reply " + v["id"].dump() + " " + v["ok"].dump() + " " + v["value"].dump());
  }
  void SendAll(const std::deque<PageMessage>& messages) override {
    sent.push_back("together " + std::to_string(messages.size()));
    for (const auto& m : messages) Send(m);
  }
  void Drag() override { ++drags; }
  void ReadClipboard(const json::Value& id) override { clipboard.push_back(id); }
};

TEST(PageChannel, ParsesWhatThePagePostsAndNothingElse) {
  using Kind = PageRequest::Kind;
  struct Case {
    const char* text;
    bool taken;
    Kind kind;
    const char* id;  // JSON
    const char* op;
    const char* args;  // JSON
  } cases[] = {
      {R"({"kind":"call","id":3,"op":"Redeem","args":["AB",1]})", true, Kind::kCall, "3", "Redeem", R"(["AB",1])"},
      {R"({"kind":"call","id":4,"op":"Status"})", true, Kind::kCall, "4", "Status", "[]"},
      {R"({"kind":"call","id":5,"op":"Status","args":{"0":1}})", true, Kind::kCall, "5", "Status", "[]"},
      {R"({"kind":"clipboard","id":8})", true, Kind::kClipboard, "8", "", "null"},
      {R"({"kind":"drag"})", true, Kind::kDrag, "null", "", "null"},
      {R"({"kind":"copy","id":9,"text":"报告"})", true, Kind::kCopy, "9", "", "null"},
      {R"({"kind":"copy","id":9})", false},
      {R"({"kind":"copy","id":9,"text":5})", false},
      {R"({"kind":"call","id":6})", false},
      {R"({"kind":"call","id":6,"op":7})", false},
      {R"({"kind":"call","id":"6","op":"Status"})", false},
      {R"({"kind":"call","id":1.5,"op":"Status"})", false},
      {R"({"kind":"call","op":"Status"})", false},
      {R"({"kind":"clipboard"})", false},
      {R"({"kind":"navigate","id":1})", false},
      {R"({"kind":1,"id":1})", false},
      {R"(["call"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParsePageRequest(c.text);
    ASSERT_EQ(got.has_value(), c.taken) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->id, json::Value::parse(c.id)) << c.text;
    EXPECT_EQ(got->op, c.op) << c.text;
    EXPECT_EQ(got->args, json::Value::parse(c.args)) << c.text;
  }
}

TEST(PageChannel, FormatsWhatThePageIsSent) {
  struct Case {
    PageMessage message;
    std::string_view kind;
    const char* json;
  } cases[] = {
      {ReplyMessage(1, true, json::Value{{"a", 1}}), "reply", R"({"kind":"reply","id":1,"ok":true,"value":{"a":1}})"},
      {ReplyMessage(2, false, json::Value("bad")), "reply", R"({"kind":"reply","id":2,"ok":false,"value":"bad"})"},
      {EventMessage("status", json::Value{{"m", "已连接"}}), "event",
       R"({"kind":"event","name":"status","payload":{"m":"已连接"}})"},
      {VisibilityMessage(false), "visibility", R"({"kind":"visibility","visible":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.kind, c.kind) << c.json;
    EXPECT_EQ(c.message.json, c.json);
  }
  // WebKit's transport runs the message as script text, where U+2028 and
  // U+2029 would end the line inside a string.
  EXPECT_EQ(PageScript("event", EventMessage("s", json::Value("a\u2028b\u2029")).json),
            R"(window.__kestrelonNative&&window.__kestrelonNative.event({"kind":"event","name":"s","payload":"a\u2028b\u2029"}))");
}

TEST(PageChannel, QueueRunsInOrderWithOneWakeUpABatchAndNothingOnceClosed) {
  Recorder w;
  PageChannel channel(w);
  std::vector<int> ran;
  auto post = [&](int n) { return channel.Post([&ran, n] { ran.push_back(n); }); };

  EXPECT_FALSE(post(0)) << "no window yet";
  EXPECT_EQ(w.wakes, 0);
  channel.SetOpen(true);
  EXPECT_TRUE(post(1));
  EXPECT_TRUE(post(2));
  EXPECT_EQ(w.wakes, 1);
  channel.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(post(3));
  EXPECT_EQ(w.wakes, 2) << "a drained queue wakes the UI thread again";

  channel.SetOpen(false);
  EXPECT_EQ(w.cancelled, (std::vector<std::uintptr_t>{7}));
  channel.Drain();
  EXPECT_FALSE(post(4));
  EXPECT_EQ(ran, (std::vector<int>{1, 2})) << "queued work ran after the window closed";

  // A wake-up that could not be asked for is asked for again.
  channel.SetOpen(true);
  w.token = 0;
  post(5);
  post(6);
  EXPECT_EQ(w.wakes, 4);
  channel.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 5, 6}));
}

TEST(PageChannel, TrafficWaitsWhileUnseenAndKeepsTheOrderOfEvents) {
  Recorder w;
  PageChannel channel(w);
  channel.SetOpen(true);
  auto post = [&](const char* name, int n) {
    channel.PostEvent(name, json::Value(n));
    channel.Drain();
  };
  auto traffic = [&](int from, int to) {
    for (int i = from; i <= to; ++i) post("traffic", i);
  };
  auto take = [&] { return std::exchange(w.sent, {}); };
  using Lines = std::vector<std::string>;

  traffic(1, 1);
  EXPECT_EQ(take(), Lines{"traffic 1"}) << "seen: at once";
  EXPECT_TRUE(channel.SetUnseen(true));
  traffic(2, 3);
  EXPECT_EQ(take(), Lines{"visible false"});
  post("status", 9);
  EXPECT_EQ(take(), (Lines{"together 2", "traffic 2", "traffic 3", "status 9"})) << "held traffic goes first";
  traffic(4, 5);
  EXPECT_FALSE(channel.SetUnseen(true));
  EXPECT_TRUE(channel.SetUnseen(false));
  EXPECT_EQ(take(), (Lines{"visible true", "together 2", "traffic 4", "traffic 5"}));
  traffic(6, 6);
  EXPECT_EQ(take(), Lines{"traffic 6"});

  channel.SetUnseen(true);
  traffic(1, 70);
  channel.SetUnseen(false);
  Lines want{"visible false", "visible true", "together 60"};
  for (int i = 11; i <= 70; ++i) want.push_back("traffic " + std::to_string(i));
  EXPECT_EQ(take(), want) << "only the last minute is kept";

  // A window opened anew starts seen, with nothing held from before.
  channel.SetUnseen(true);
  traffic(1, 1);
  channel.SetOpen(false);
  channel.SetOpen(true);
  traffic(2, 2);
  EXPECT_EQ(take(), (Lines{"visible false", "traffic 2"}));
}

TEST(PageChannel, RunsThePagesCallsAndAnswersEach) {
  TempDir dir;
  app::AppOptions o;
  o.exeDir = dir / "bin";
  o.dataDir = dir / "data";
  o.engineFileName = "kestrelon-no-such-engine";
  o.defaultPanelURL = "https://panel.invalid";
  o.exitProcess = [](int) {};
  auto app = app::App::NewApp(std::move(o));

  Recorder w;
  PageChannel channel(w);
  channel.SetOpen(true);
  channel.Receive(R"({"kind":"call","id":4,"op":"Quitting"})");  // no App bound yet: dropped
  channel.Bind(app.get());
  for (const char* text : {R"({"kind":"call","id":1,"op":"GetDefaultPanelURL","args":[]})",
                           R"({"kind":"call","id":2,"op":"Redeem","args":[5]})", R"({"kind":"call","id":3,"op":"Nope"})",
                           R"({"kind":"drag"})", R"({"kind":"clipboard","id":5})", R"({"kind":"call","id":"6"})"}) {
    channel.Receive(text);
  }
  EXPECT_EQ(w.drags, 1);
  EXPECT_EQ(w.clipboard, std::vector<json::Value>{5});
  channel.JoinCalls();
  channel.Drain();
  // The calls run side by side, so their answers come in any order.
  std::sort(w.sent.begin(), w.sent.end());
  EXPECT_EQ(w.sent, (std::vector<std::string>{
                        R"(reply 1 true "https://panel.invalid")",
                        R"(reply 2 false "Redeem: expected one string argument")",
                        R"(reply 3 false "unknown operation: Nope")",
                    }));

  // A call the pool can no longer take is answered with the reason.
  w.sent.clear();
  channel.Receive(R"({"kind":"call","id":7,"op":"Quitting"})");
  channel.Drain();
  EXPECT_EQ(w.sent, std::vector<std::string>{R"(reply 7 false "cannot run the call: shutting down")"});
}

}  // namespace
}  // namespace kestrelon::shell
