// The client's whole job with the real engine, through the fixture in
// tunnel_fixture.h.
#include "tunnel_fixture.h"

namespace kestrelon::tunnel {
namespace {

TEST_F(Tunnel, ConnectsThroughTheTunnelAndCountsItsTraffic) {
  Json st = Connect();
  ASSERT_FALSE(st.is_null());
  // The probe went through the tunnel: the echo saw the exit, not this
  // machine, and not what the panel announced either.
  EXPECT_EQ(st["exitIP"], kServerWire);
  EXPECT_EQ(Echo(), kServerWire);
  ASSERT_EQ(Engines().size(), 1u);
  const std::string during = ns_.Snapshot();
  EXPECT_NE(during.find("kestrelon0"), std::string::npos) << during;
  std::cout << "routing while connected:\n" << during;

  // The control interface wants the per-run secret the client wrote.
  Json written = Json::parse(ReadAll(data("config.json")));
  const std::string secret = written["experimental"]["clash_api"]["secret"];
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(written["inbounds"][0]["stack"], "gvisor");
  const std::string url = "http://127.0.0.1:29123/connections";
  CommandResult bare = RunCommand(ns_.InClient("curl -s -o /dev/null -w '%{http_code}' " + url));
  EXPECT_EQ(bare.output, "401");
  CommandResult wrong = RunCommand(ns_.InClient("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer x" + secret +
                                      "' " + url));
  EXPECT_EQ(wrong.output, "401");
  CommandResult good = RunCommand(ns_.InClient("curl -s -H 'Authorization: Bearer " + secret + "' " + url));
  Json answer = Json::parse(good.output, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << good.output;
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  std::cout << "the answer's keys in order: " << Json(keys).dump() << "\n";
  // The totals come after the connections list, as a Go map is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"connections", "downloadTotal", "memory", "uploadTotal"}));

  // A known amount each way: the meter's totals, read with the secret, grow
  // by it (plus the little the poller's requests add).
  Json base = client_->NextTraffic();
  ASSERT_FALSE(base.is_null());
  const int64_t up0 = base["upTotal"], down0 = base["downTotal"];
  constexpr int64_t kDown = 48 << 20, kUp = 16 << 20, kSlack = 256 << 10;
  Transfer("down", kDown);
  Transfer("up", kUp);
  auto after = client_->TrafficReaching(up0 + kUp, down0 + kDown);
  ASSERT_TRUE(after) << "totals did not reach the transfer";
  EXPECT_LT((*after)["downTotal"].get<int64_t>(), down0 + kDown + kSlack);
  EXPECT_LT((*after)["upTotal"].get<int64_t>(), up0 + kUp + kSlack);

  // A transfer spread over a few seconds shows as a rate.
  std::thread slow([&] { Transfer("down", 64 << 20); });
  bool sawRate = false;
  for (int i = 0; i < 10 && !sawRate; ++i) sawRate = client_->NextTraffic().value("downBps", int64_t{0}) > 0;
  slow.join();
  EXPECT_TRUE(sawRate);
}

TEST_F(Tunnel, NewPanelVersionRestartsTheEngineAndKeepsTheConnection) {
  Json st = Connect();
  ASSERT_FALSE(st.is_null());
  const int64_t since = st["since"];
  const auto first = Engines();
  ASSERT_EQ(first.size(), 1u);
  Transfer("down", 8 << 20);
  auto t1 = client_->TrafficReaching(0, 8 << 20);
  ASSERT_TRUE(t1);

  Admin({{"version", 2}});
  ASSERT_TRUE(client_->Status("配置已更新，正在应用…", 20s));
  auto again = client_->Status("已连接", 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["since"], since);
  EXPECT_EQ((*again)["version"], 2);
  const auto second = Engines();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_FALSE(Alive(first[0]));

  // The new engine counts from zero; the meter's totals go on from the old.
  const int64_t down1 = (*t1)["downTotal"];
  // The reload shows "已连接" at once; the new engine routes the traffic once
  // its inbounds are up, which takes longer on a loaded machine.
  for (int i = 0; i < 200 && Echo() != kServerWire; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Echo(), kServerWire) << "the restarted engine does not carry the traffic";
  Transfer("down", 8 << 20);
  ASSERT_TRUE(client_->TrafficReaching(0, down1 + (8 << 20)))
      << "totals did not go on growing across the restart; the client wrote:\n" << client_->Tail();
  EXPECT_EQ(Echo(), kServerWire);
}

TEST_F(Tunnel, DisconnectAndQuitGiveTheNetworkBackExactly) {
  ASSERT_FALSE(Connect().is_null());
  auto engines = Engines();
  ASSERT_EQ(engines.size(), 1u);
  int id = client_->Call("Disconnect");
  auto took = UntilGone(engines, 10s);
  ASSERT_TRUE(client_->Reply(id));
  std::cout << "Disconnect to engine gone: " << took.count() << " ms\n";
  // Ended by the first, polite signal: the forced stop comes only after 3 s.
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(ns_.Snapshot(), before_);
  EXPECT_EQ(Echo(), kClientWire);

  ASSERT_FALSE(Connect().is_null());
  engines = Engines();
  ASSERT_EQ(engines.size(), 1u);
  client_->Call("QuitApp");
  took = UntilGone(engines, 10s);
  std::cout << "QuitApp to engine gone: " << took.count() << " ms\n";
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(client_->child().WaitExit(5s), 0);
  EXPECT_EQ(ns_.Snapshot(), before_);
  EXPECT_EQ(Echo(), kClientWire);
}

// With automatic recovery off: the tunnel's end is shown, and the machine's
// traffic stays refused (the user never asked to leave the tunnel) until the
// user connects again or disconnects, either of which gives it back.
TEST_F(Tunnel, EngineKilledWhileConnected) {
  client_->Call("SetAutoRecover", Json::array({false}));
  for (const char* wayOut : {"Disconnect", "Redeem"}) {
    SCOPED_TRACE(wayOut);
    ASSERT_FALSE(Connect().is_null());
    const auto engines = Engines();
    ASSERT_EQ(engines.size(), 1u);
    const pid_t engine = engines[0];
    ::kill(engine, SIGKILL);
    auto st = client_->Status("连接已中断（隧道进程退出）", 10s);
    ASSERT_TRUE(st);
    EXPECT_FALSE((*st)["connected"].get<bool>());
    EXPECT_EQ((*st)["since"], 0);
    UntilGone({engine}, 5s);
    EXPECT_TRUE(Engines().empty());
    EXPECT_EQ(ChildrenNamed(client_->child().pid(), "sing-box", true).size(), 1u) << "the hold stays";
    EXPECT_EQ(Echo(), "") << "the machine's traffic left outside the tunnel";

    if (std::string(wayOut) == "Redeem") {
      // Connecting again needs the panel, over the machine's own network.
      ASSERT_FALSE(Connect().is_null());
      EXPECT_EQ(Echo(), kServerWire);
    }
    const auto now = ChildrenNamed(client_->child().pid(), "sing-box", true);
    client_->Call("Disconnect");
    ASSERT_TRUE(client_->Status("已断开", 10s));
    UntilGone(now, 5s);
    // The rules the killed engine left are swept with the hold's.
    EXPECT_EQ(ns_.Snapshot(), before_);
    EXPECT_EQ(Echo(), kClientWire);
  }
}

// With automatic recovery on (the default), a killed engine is started
// again; the rules the killed one left behind do not keep the new one from
// carrying the machine's traffic through the tunnel.
TEST_F(Tunnel, KilledEngineIsRecoveredThroughTheLeftRules) {
  Json st = Connect();
  ASSERT_FALSE(st.is_null());
  const auto since = st["since"];
  auto engines = Engines();
  ASSERT_EQ(engines.size(), 1u);
  ::kill(engines[0], SIGKILL);
  ASSERT_TRUE(client_->Status("隧道中断，正在自动恢复…", 10s));
  auto back = client_->Status("已连接", 20s);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["since"], since);
  EXPECT_EQ((*back)["exitIP"], kServerWire);
  auto now = Engines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, engines);
  EXPECT_EQ(Echo(), kServerWire);

  client_->Call("Disconnect");
  ASSERT_TRUE(client_->Status("已断开", 10s));
  UntilGone(now, 5s);
  EXPECT_EQ(ns_.Snapshot(), before_);
}

TEST_F(Tunnel, PanelRefusalStopsTheEngineAndGivesTheNetworkBack) {
  ASSERT_FALSE(Connect().is_null());
  auto engines = Engines();
  ASSERT_EQ(engines.size(), 1u);
  Admin({{"disabled", true}});
  auto st = client_->Status("连接已被停用", 20s);
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)["connected"].get<bool>());
  EXPECT_LT(UntilGone(engines, 5s), 5000ms);
  EXPECT_TRUE(Engines().empty());
  EXPECT_EQ(ns_.Snapshot(), before_);
  EXPECT_EQ(Echo(), kClientWire);
}

}  // namespace
}  // namespace kestrelon::tunnel
