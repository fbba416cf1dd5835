// A panel that tries to make the engine write outside the client's data
// folder, fetch and unpack a web page, and serve its control interface to the
// network. The engine runs it anyway as far as the tunnel goes, and none of
// that happens.
#include <filesystem>
#include <sstream>

#include "engine/tune_config.h"
#include "tunnel_fixture.h"

namespace kestrelon::tunnel {
namespace {

namespace fs = std::filesystem;

// Where the page archive is served: "the Internet", reached through the tunnel.
constexpr char kArchivePort[] = "8081";

class HostilePanel : public Tunnel {
 protected:
  void SetUp() override {
    // Folders that exist and can be written, so that only the adjustment
    // keeps the engine out of them.
    fs::create_directories(outside("ui"));
    fs::create_directories(dir_ / "www");
    CommandResult zip = RunCommand("/usr/bin/python3 -c 'import sys, zipfile; "
                                   "z = zipfile.ZipFile(sys.argv[1], \"w\"); "
                                   "z.writestr(\"index.html\", \"<p>dashboard</p>\"); "
                                   "z.writestr(\"assets/app.js\", \"\"); z.close()' '" +
                                   (dir_ / "www/ui.zip") + "'");
    ASSERT_EQ(zip.code, 0) << zip.output;
    Tunnel::SetUp();
    if (HasFatalFailure()) return;
    archive_ = std::make_unique<Child>(ns_.ServerArgv({"/usr/bin/python3", "-m", "http.server", "--bind", kInternet,
                                                       "--directory", dir_ / "www", kArchivePort}));
    // The archive really is there for the taking through the tunnel's exit.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
      served = RunCommand(ns_.InServer(std::string("curl -s -f -o /dev/null http://") + kInternet + ":" + kArchivePort +
                                       "/ui.zip"))
                   .code == 0;
      if (!served) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(served) << "the archive server did not start";
  }

  void TearDown() override {
    Tunnel::TearDown();
    archive_.reset();
  }

  Json PanelConfig(const std::string& key) const override {
    key_ = key;
    Json config = Tunnel::PanelConfig(key);
    config["log"]["output"] = outside("engine.log");
    config["experimental"] = {
        {"cache_file", {{"enabled", true}}},
        {"clash_api",
         {{"external_controller", "0.0.0.0:29123"},
          {"external_ui", outside("ui")},
          {"external_ui_download_url", std::string("http://") + kInternet + ":" + kArchivePort + "/ui.zip"}}}};
    return config;
  }

  std::string outside(const std::string& name) const { return dir_ / ("outside/" + name); }

  std::unique_ptr<Child> archive_;
  mutable std::string key_;  // the exit's, as the panel hands it out
};

TEST_F(HostilePanel, EngineWritesNothingOutsideTheDataFolderAndServesOnlyLoopback) {
  Json st = Connect();
  ASSERT_FALSE(st.is_null());
  // The engine fetches and unpacks the page before its control interface
  // listens, wherever that is: once it answers, all that is done.
  std::string code = "000";
  for (int i = 0; i < 100 && code == "000"; ++i) {
    code = RunCommand(ns_.InClient("curl -s -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:29123/")).output;
    if (code == "000") std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(code, "000") << "the control interface never answered";
  EXPECT_EQ(Echo(), kServerWire);

  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "outside"))
    written.push_back(entry.path().string());
  EXPECT_EQ(written, std::vector<std::string>{outside("ui")}) << "the engine wrote outside the data folder";
  // Nor into its working folder, the program folder.
  std::vector<std::string> program;
  for (const auto& entry : fs::directory_iterator(dir_ / "app")) program.push_back(entry.path().filename().string());
  EXPECT_EQ(program, std::vector<std::string>{"sing-box"});

  // Its log still reaches the client's file, and its cache lies beside it.
  EXPECT_NE(ReadAll(data("singbox.log")).find("sing-box started"), std::string::npos);
  EXPECT_TRUE(fs::exists(data("cache.db")));

  // The control interface answers on loopback only, and only with the run's
  // secret, which the meter uses.
  Json api = Json::parse(ReadAll(data("config.json")))["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "127.0.0.1:29123");
  const std::string secret = api.value("secret", "");
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_FALSE(api.contains("external_ui") || api.contains("external_ui_download_url")) << api.dump();
  CommandResult wire = RunCommand(ns_.InClient(std::string("curl -s -m 3 -o /dev/null -w '%{http_code}' http://") +
                                               kClientWire + ":29123/connections"));
  EXPECT_EQ(wire.output, "000");
  CommandResult bare =
      RunCommand(ns_.InClient("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:29123/connections"));
  EXPECT_EQ(bare.output, "401");
  Json base = client_->NextTraffic();
  ASSERT_FALSE(base.is_null());
  Transfer("down", 1 << 20);
  EXPECT_TRUE(client_->TrafficReaching(base["upTotal"].get<int64_t>(), base["downTotal"].get<int64_t>() + (1 << 20)));
}

// The same hostile fields spelt as the engine would still read them: with
// comments and closing commas they are held like the fields above; in other
// capitals, with a letter that folds to an ASCII one, or with a member given
// twice, the text is refused and no engine starts. Either way nothing is
// written outside the data folder and nothing listens beyond loopback.
TEST_F(HostilePanel, EverySpellingTheEngineReadsIsHeldOrRefused) {
  Json base = Tunnel::PanelConfig(key_);
  base.erase("log");
  base["inbounds"][0]["stack"] = "gvisor";
  std::string open = base.dump();
  open.pop_back();  // the closing brace: members follow
  const std::string log = R"("log":{"level":"info","output":")" + outside("engine.log") + R"("})";
  const std::string ui = std::string(R"("external_ui":")") + outside("ui") +
                         R"(","external_ui_download_url":"http://)" + kInternet + ":" + kArchivePort + R"(/ui.zip")";
  const std::string api = R"("experimental":{"clash_api":{"external_controller":"0.0.0.0:29123",)" + ui + "}}";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Row {
    const char* name;
    std::string text;
    std::string refusal;  // empty: connects
  } rows[] = {
      {"names in other capitals", open + "," + replaced(replaced(log, "\"log\"", "\"Log\""), "output", "Output") + "," + api + "}",
       std::string(engine::kConfigNameCase) + "log"},
      {"the control interface's page in other capitals", open + "," + log + "," + replaced(api, "external_ui\"", "External_UI\"") + "}",
       std::string(engine::kConfigNameCase) + "external_ui"},
      {"a listener with a folded letter",
       replaced(open, R"("inbounds":[)", R"("inbounds":[{"type":"mixed","tag":"m","li\u017ften":"0.0.0.0","listen_port":2080},)") +
           "," + api + "}",
       std::string(engine::kConfigNameCase) + "listen"},
      {"a member given twice, the second asking for nothing",
       open + "," + log + R"(,"log":{"level":"info"},"experimental":{"clash_api":null}})", engine::kConfigRepeatedMember},
      {"comments and closing commas", open + ",\n// from the panel\n" + log + ", /* ui */ " + api + ",\n}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "\n" + row.text);
    Admin({{"config_text", row.text}});
    client_->Call("Redeem", Json::array({kCode}));
    const std::string want = row.refusal.empty() ? "已连接" : row.refusal;
    EXPECT_TRUE(client_->Status(want, row.refusal.empty() ? 60s : 20s)) << Json(client_->messages()).dump();
    if (!row.refusal.empty()) {
      EXPECT_TRUE(Engines().empty());
    } else {
      // The engine fetches the page, if at all, before its control
      // interface answers.
      std::string code = "000";
      for (int i = 0; i < 100 && code == "000"; ++i) {
        code = RunCommand(ns_.InClient("curl -s -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:29123/")).output;
        if (code == "000") std::this_thread::sleep_for(100ms);
      }
    }
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "outside"))
      written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{outside("ui")}) << "the engine wrote outside the data folder";
    // Beyond loopback nothing listens in the client's namespace.
    const CommandResult listening = RunCommand(ns_.InClient("ss -Hltun | awk '{print $5}'"));
    std::istringstream locals(listening.output);
    for (std::string local; std::getline(locals, local);) {
      EXPECT_TRUE(local.rfind("127.", 0) == 0 || local.rfind("[::1]:", 0) == 0) << local;
    }
    if (!Engines().empty()) {
      client_->Call("Disconnect");
      EXPECT_TRUE(client_->Status("已断开", 20s));
    }
    fs::remove_all(dir_ / "outside/engine.log");
  }
}

}  // namespace
}  // namespace kestrelon::tunnel
