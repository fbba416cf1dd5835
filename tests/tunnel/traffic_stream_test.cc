// The meter against the real engine: what its traffic stream writes, and
// that totals followed from it stay with the engine's own through a known
// transfer.
#include <iostream>
#include <sstream>

#include "tunnel_fixture.h"

namespace kestrelon::tunnel {
namespace {

// The engine's totals, asked for from the client namespace with the secret.
std::pair<int64_t, int64_t> EngineTotals(const Namespaces& ns, const std::string& secret) {
  CommandResult r = RunCommand(ns.InClient("curl -s -m 5 -H 'Authorization: Bearer " + secret +
                                           "' http://127.0.0.1:29123/connections"));
  Json j = Json::parse(r.output, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "no connections answer: " << r.output.substr(0, 200);
    return {-1, -1};
  }
  return {j.value("uploadTotal", int64_t{0}), j.value("downloadTotal", int64_t{0})};
}

TEST_F(Tunnel, MeterFollowsTheEnginesTrafficStream) {
  ASSERT_FALSE(Connect().is_null());
  const std::string secret = Json::parse(ReadAll(data("config.json")))["experimental"]["clash_api"]["secret"];
  const std::string url = "http://127.0.0.1:29123/traffic";

  // The stream wants the secret, and writes one object a line, a second apart.
  CommandResult bare = RunCommand(ns_.InClient("curl -s -o /dev/null -w '%{http_code}' " + url));
  EXPECT_EQ(bare.output, "401");
  CommandResult lines = RunCommand(
      ns_.InClient("curl -s -N -m 3.5 -H 'Authorization: Bearer " + secret + "' " + url + "; true"));
  std::istringstream in(lines.output);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    Json j = Json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.size() == 2 && j["up"].is_number_integer() && j["down"].is_number_integer())
        << line;
  }
  EXPECT_EQ(n, 3) << lines.output;

  // A known amount each way. Once the lines show no more traffic, the totals
  // are the engine's own, less at most what crossed the tunnel since the
  // last line (the poller asks the panel every second): never more.
  constexpr int64_t kDown = 48 << 20, kUp = 16 << 20, kSlack = 64 << 10;
  Json base = client_->NextTraffic();
  ASSERT_FALSE(base.is_null());
  const int64_t up0 = base["upTotal"], down0 = base["downTotal"];
  std::thread slow([&] { Transfer("down", kDown); });
  bool sawRate = false;
  for (int i = 0; i < 10 && !sawRate; ++i) sawRate = client_->NextTraffic().value("downBps", int64_t{0}) > 0;
  slow.join();
  EXPECT_TRUE(sawRate) << "a transfer over a few seconds shows as a rate";
  Transfer("up", kUp);
  auto after = client_->TrafficReaching(up0 + kUp, down0 + kDown);
  ASSERT_TRUE(after) << "totals did not reach the transfer";
  Json quiet;
  for (int i = 0; i < 10; ++i) {
    quiet = client_->NextTraffic();
    if (quiet.value("downBps", int64_t{-1}) < kSlack && quiet.value("upBps", int64_t{-1}) < kSlack) break;
  }
  const auto [up, down] = EngineTotals(ns_, secret);
  const int64_t shownUp = quiet["upTotal"], shownDown = quiet["downTotal"];
  std::cout << "engine minus shown after the transfer: up " << up - shownUp << ", down " << down - shownDown
            << " bytes\n";
  EXPECT_LE(shownUp, up) << "counted bytes twice";
  EXPECT_LE(shownDown, down) << "counted bytes twice";
  EXPECT_LT(up - shownUp, kSlack);
  EXPECT_LT(down - shownDown, kSlack);
  EXPECT_LT(shownDown, down0 + kDown + kSlack);
  EXPECT_LT(shownUp, up0 + kUp + kSlack);

  // The client ends as the shell would, and takes its engine with it.
  const std::vector<pid_t> engines = Engines();
  client_->child().CloseInput();
  EXPECT_EQ(client_->child().WaitExit(10s), 0);
  EXPECT_LT(UntilGone(engines, 5s), 5s) << "the engine outlived the client";
}

// A download shorter than a line of the stream, right after the meter has
// set its base: the totals show it in the next figures, not a minute later.
TEST_F(Tunnel, ABurstShowsInTheTotalsAtOnce) {
  ASSERT_FALSE(Connect().is_null());
  const std::string secret = Json::parse(ReadAll(data("config.json")))["experimental"]["clash_api"]["secret"];
  // The probe and the first polls went through the tunnel: figures with a
  // total are the stream's, with its base set.
  auto based = client_->Until(
      [](const Json& e) { return e.value("event", "") == "traffic" && e["data"]["downTotal"].get<int64_t>() > 0; },
      10s);
  ASSERT_TRUE(based);
  const int64_t down0 = (*based)["data"]["downTotal"];
  constexpr int64_t kBurst = 16 << 20;
  const auto t0 = Clock::now();
  Transfer("down", kBurst);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  std::this_thread::sleep_for(1500ms);
  const Json shown = client_->NextTraffic();
  const auto [up, down] = EngineTotals(ns_, secret);
  std::cout << "a burst of " << kBurst << " bytes in " << took.count() << " ms: shown " << shown["downTotal"]
            << " down, the engine " << down << "\n";
  EXPECT_LT(took, 1s) << "not a burst: the test shows nothing";
  EXPECT_GE(shown["downTotal"].get<int64_t>(), down0 + kBurst);
  EXPECT_LE(shown["downTotal"].get<int64_t>(), down) << "counted bytes twice";
}

}  // namespace
}  // namespace kestrelon::tunnel
