#include "engine/tune_config.h"
#include "engine/testdata/hostile_configs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrelon::engine {
namespace {

using Json = nlohmann::json;

// Where the client keeps the engine's cache file in these tests.
constexpr char kCacheFile[] = "/home/u/.config/KestrelonClient/cache.db";

// The adjusted text, or what the refusal says.
std::string Tune(std::string_view config, std::string_view secret) {
  auto out = windowsTuneConfig(config, secret, kCacheFile);
  return out.ok() ? *out : "refused: " + out.status().message();
}

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// "experimental" as it is written when the text had no control interface.
const std::string kAddedApi = R"(  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:29123"
    }
  })";

// The text written for {"v": <value>}: "experimental" sorts before "v".
std::string WrittenWithV(const std::string& value) {
  return "{\n" + kAddedApi + ",\n  \"v\": " + value + "\n}";
}

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tune(c.input, ""), c.want);
  }
}

TEST(WindowsTuneConfig, ReturnsTextByteForByteWhenNothingNeedsChanging) {
  const std::vector<std::string> inputs = {
      // Key order, spacing and number forms of the panel survive.
      "{\"route\":{\"final\":\"proxy\"},  \"inbounds\":[{\"type\":\"tun\",\"stack\":\"gvisor\","
      "\"mtu\":9000.0}],\n\t\"experimental\":{\"clash_api\":{\"external_controller\":"
      "\"127.0.0.1:29123\",\"secret\":\"00112233445566778899aabbccddeeff\"}}, \"z\": 1e2, \"a\": \"\\u0041<\"}",
      // No TUN inbound at all; a listener on loopback, a cache file already
      // in the data folder, and the members that could do harm set to nothing.
      R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":2080,"set_system_proxy":false},)"
      R"({"type":"socks","listen":"::1"},{"type":"http"}],"log":{"output":""},"ntp":{"write_to_system":false},)"
      R"("experimental":{"clash_api":{"external_controller":"","external_ui":null},)"
      R"("cache_file":{"enabled":true,"path":"/home/u/.config/KestrelonClient/cache.db"},"debug":{"gc_percent":50}},)"
      R"("outbounds":[{"type":"direct"},"tor"],"services":[{"type":"oom-killer"}]})",
      // A present but null "clash_api" counts as present.
      R"({"experimental":{"clash_api":null}})",
      // An empty "clash_api" (no controller) is the panel's choice.
      R"({"experimental":{"clash_api":{}},"inbounds":"not a list"})",
      // Invalid UTF-8 in a text that needs nothing is not touched either.
      "{\"experimental\":{\"clash_api\":{}},\"name\":\"\xff\xfe\"}",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Tune(in, "00112233445566778899aabbccddeeff"), in);
  }
}

TEST(WindowsTuneConfig, RefusesWhatTheEngineCannotReadEither) {
  std::string deep = "{\"a\":";
  deep.append(100000, '[');
  std::string deepClosed = deep + std::string(100000, ']') + "}";
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "null",
      "[]",
      R"([{"inbounds":[]}])",
      R"("text")",
      "42",
      "true",
      "false",
      "{",
      "{} {}",
      "{}x",
      "{,}",
      R"({"a":[1,,]})",
      R"({"a":1,,})",
      "{\"a\":1 /* never ends }",
      "{\"a\":1 / 2}",
      "\xEF\xBB\xBF{}",  // byte-order mark
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":NaN})",
      R"({"a":1e400})",
      R"({"a":-1e309})",
      R"({"a":1)" + std::string(400, '0') + "}",
      std::string("{}\0{", 4),  // the parser would stop at the NUL
      std::string("{\"a\":\"x\0\"}", 10),
      R"({"a":"\x"})",
      "{\"a\":\"tab\there\"}",  // raw control character in a string
      deep,
      deepClosed,
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    EXPECT_EQ(Tune(in, "00112233445566778899aabbccddeeff"), std::string("refused: ") + kConfigUnreadable);
  }
}

// Comments and closing commas are read as the engine reads them, and the text
// the engine gets has none left: it reads the document that was checked.
TEST(WindowsTuneConfig, ReadsCommentsAndClosingCommasAsTheEngineDoes) {
  const std::string api = R"({"clash_api":{"external_controller":"127.0.0.1:29123"}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1,}", R"({"a":1,"experimental":)" + api + "}"},
      {"{\"a\":[1,2,\n],\"experimental\":{\"clash_api\":{}}}", R"({"a":[1,2],"experimental":{"clash_api":{}}})"},
      {"{\"experimental\":{\"clash_api\":null}}\n// comment", R"({"experimental":{"clash_api":null}})"},
      {"/* a\n*/ {\"experimental\":{\"clash_api\":null}}", R"({"experimental":{"clash_api":null}})"},
      {"# comment\n{\"experimental\":{\"clash_api\":null}}", R"({"experimental":{"clash_api":null}})"},
      {"{\"a\":1 // x\r,\"b\":2 # y\n,}", R"({"a":1,"b":2,"experimental":)" + api + "}"},
      // Inside strings they are text.
      {R"({"a":"// not # a /* comment",,"b":1})", ""},
      {R"({"a":"// not # a /* comment","b":"x,}"})",
       R"({"a":"// not # a /* comment","b":"x,}","experimental":)" + api + "}"},
      {R"({"a":"\"/*","b":1/**/,})", R"({"a":"\"/*","b":1,"experimental":)" + api + "}"},
      // A comment hides a member from nobody: the rules still apply to it.
      {"// panel\n{\"log\":{/*x*/\"output\":\"/etc/x\",},\"experimental\":{\"clash_api\":null},}",
       R"({"log":{},"experimental":{"clash_api":null}})"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto out = windowsTuneConfig(in, "", kCacheFile);
    if (want.empty()) {
      EXPECT_FALSE(out.ok());
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.status().message();
    const Json got = Json::parse(*out, nullptr, false);  // strict: no comment, no closing comma
    ASSERT_FALSE(got.is_discarded()) << *out;
    EXPECT_EQ(got, Json::parse(want));
  }
}

// The engine takes a member for its field whatever the capitals, and merges
// a member given twice; either would reach the engine past the rules.
TEST(WindowsTuneConfig, RefusesRepeatedMembersAndRuleNamesInOtherCapitals) {
  const std::string api = R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:29123"}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"log":{"output":"/etc/x"},"log":{"level":"info"},)" + api + "}", kConfigRepeatedMember},
      {R"({"log":{"output":"/etc/x"},"LOG":{"level":"info"},)" + api + "}", std::string(kConfigNameCase) + "log"},
      {R"({"a":1,"a":1,)" + api + "}", kConfigRepeatedMember},
      {R"({"Log":{"Output":"/etc/x"},)" + api + "}", std::string(kConfigNameCase) + "log"},
      {R"({"log":{"outPut":"/etc/x"},)" + api + "}", std::string(kConfigNameCase) + "output"},
      {R"({"inbounds":[{"type":"mixed","Listen":"0.0.0.0"}],)" + api + "}", std::string(kConfigNameCase) + "listen"},
      // The two letters outside ASCII whose case folding reaches one.
      {"{\"inbounds\":[{\"type\":\"mixed\",\"li\u017Ften\":\"0.0.0.0\"}]," + api + "}",
       std::string(kConfigNameCase) + "listen"},
      {"{\"networ\xE2\x84\xAA_namespaces\":[]," + api + "}", std::string(kConfigNameCase) + "network_namespaces"},
      {R"({"experimental":{"clash_api":{"External_UI":"/etc"}}})", std::string(kConfigNameCase) + "external_ui"},
      {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1","external_controller":"127.0.0.1:29123"}}})",
       kConfigRepeatedMember},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Tune(in, ""), "refused: " + want);
  }
  // Names no rule reads, and values, keep their capitals; such names may
  // differ in capitals only (header names, host names).
  const std::string kept = R"({"route":{"Rules":[]},"headers":{"Host":"a","host":"b"},"dns":{"hosts":{"A.example":"1.2.3.4"}},"type":"LOG",)" + api + "}";
  EXPECT_EQ(Tune(kept, ""), kept);
}

TEST(WindowsTuneConfig, AddsControlInterfaceAndSortsAndIndents) {
  RunTable({
      {"empty object", "{}", "{\n" + kAddedApi + "\n}"},
      {"white space around the object", " \r\n\t{}\n ", "{\n" + kAddedApi + "\n}"},
      {"neither inbounds nor experimental",
       R"({"route":{"rules":[{"outbound":"direct","ip_is_private":true}],"final":"proxy"},"log":{"level":"warn"},"outbounds":[]})",
       "{\n" + kAddedApi + R"(,
  "log": {
    "level": "warn"
  },
  "outbounds": [],
  "route": {
    "final": "proxy",
    "rules": [
      {
        "ip_is_private": true,
        "outbound": "direct"
      }
    ]
  }
})"},
      {"experimental object keeps its other members",
       R"({"experimental":{"cache_file":{"enabled":false},"v2ray_api":{}}})",
       R"({
  "experimental": {
    "cache_file": {
      "enabled": false
    },
    "clash_api": {
      "external_controller": "127.0.0.1:29123"
    },
    "v2ray_api": {}
  }
})"},
      {"experimental string is replaced", R"({"experimental":"off"})", "{\n" + kAddedApi + "\n}"},
      {"experimental null is replaced", R"({"experimental":null})", "{\n" + kAddedApi + "\n}"},
      {"experimental array is replaced", R"({"experimental":[{"clash_api":{}}]})",
       "{\n" + kAddedApi + "\n}"},
      {"clash_api nested elsewhere does not count", R"({"clash_api":{}})",
       "{\n  \"clash_api\": {},\n" + kAddedApi + "\n}"},
      {"keys sorted byte-wise at every level",
       "{\"b\":{\"z\":0,\"Z\":0,\"\xC3\xA9\":0,\"e\":0},\"B\":1,\"_\":2,\"aa\":3,\"a\":4,\"\":5}",
       "{\n  \"\": 5,\n  \"B\": 1,\n  \"_\": 2,\n  \"a\": 4,\n  \"aa\": 3,\n  \"b\": {\n"
       "    \"Z\": 0,\n    \"e\": 0,\n    \"z\": 0,\n    \"\xC3\xA9\": 0\n  },\n" +
           kAddedApi + "\n}"},
      {"arrays keep their order and nest",
       R"({"x":[3,[],[1,{}],{"k":null,"j":false}]})",
       "{\n" + kAddedApi + R"(,
  "x": [
    3,
    [],
    [
      1,
      {}
    ],
    {
      "j": false,
      "k": null
    }
  ]
})"},
  });
}

TEST(WindowsTuneConfig, SetsGvisorOnTunInboundsOnly) {
  const std::string in = R"({
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:29123"}},
    "inbounds": [
      {"type": "tun", "tag": "no-stack"},
      {"type": "tun", "tag": "system", "stack": "system"},
      {"type": "tun", "tag": "capitals", "stack": "GVisor"},
      {"type": "tun", "tag": "number", "stack": 1},
      {"type": "tun", "tag": "ok", "stack": "gvisor"},
      {"type": "TUN", "tag": "other-capitals"},
      {"type": 5, "tag": "type-not-text"},
      {"tag": "no-type"},
      "tun",
      null,
      [{"type": "tun"}]
    ]
  })";
  const std::string want = R"({
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:29123"
    }
  },
  "inbounds": [
    {
      "stack": "gvisor",
      "tag": "no-stack",
      "type": "tun"
    },
    {
      "stack": "gvisor",
      "tag": "system",
      "type": "tun"
    },
    {
      "stack": "gvisor",
      "tag": "capitals",
      "type": "tun"
    },
    {
      "stack": "gvisor",
      "tag": "number",
      "type": "tun"
    },
    {
      "stack": "gvisor",
      "tag": "ok",
      "type": "tun"
    },
    {
      "tag": "other-capitals",
      "type": "TUN"
    },
    {
      "tag": "type-not-text",
      "type": 5
    },
    {
      "tag": "no-type"
    },
    "tun",
    null,
    [
      {
        "type": "tun"
      }
    ]
  ]
})";
  EXPECT_EQ(Tune(in, ""), want);

  // A present null "clash_api" stays null when only the stack changes.
  EXPECT_EQ(Tune(R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":null}})", ""),
            R"({
  "experimental": {
    "clash_api": null
  },
  "inbounds": [
    {
      "stack": "gvisor",
      "type": "tun"
    }
  ]
})");
}

TEST(WindowsTuneConfig, GivesEveryControlInterfaceTheRunsSecret) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Tune(R"({"experimental":{}})", secret), R"({
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:29123",
      "secret": "0123456789abcdef0123456789abcdef"
    }
  }
})");
  // The panel's own interface gets the run's secret as well.
  EXPECT_EQ(Tune(R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":{"external_controller":"127.0.0.1:29123"}}})",
                 secret),
            R"({
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:29123",
      "secret": "0123456789abcdef0123456789abcdef"
    }
  },
  "inbounds": [
    {
      "stack": "gvisor",
      "type": "tun"
    }
  ]
})");
}

TEST(WindowsTuneConfig, WritesNumbersInShortestForm) {
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"1080", "1080"},
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"-3.000", "-3"},
      {"1E2", "100"},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"-1.5e300", "-1.5e+300"},
      {"1e-7", "1e-7"},
      {"-2.5e-10", "-2.5e-10"},
      {"0.000001", "0.000001"},
      {"0.0000012", "0.0000012"},
      {"1e-400", "0"},  // underflow is not overflow: it reads as zero
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      // Whole numbers that fit 64 bits are carried exactly.
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond 64 bits they become the nearest double.
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
  };
  for (const auto& [in, want] : numbers) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Tune("{\"v\":" + in + "}", ""), WrittenWithV(want));
  }
}

TEST(WindowsTuneConfig, EscapesStringsForTheEngine) {
  const std::vector<std::pair<std::string, std::string>> strings = {
      {R"("a&b<c>d")", R"("a\u0026b\u003cc\u003ed")"},
      {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\"", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      // Invalid UTF-8: one U+FFFD per maximal invalid subsequence.
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"\"\xE4\xB8\"", "\"\xEF\xBF\xBD\""},           // truncated sequence
      {"\"\xC0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      // Unpaired surrogate escapes become U+FFFD too.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\udc00x\ud83d\u0041")", "\"\xEF\xBF\xBDx\xEF\xBF\xBD" "A\""},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, not an escape
  };
  for (const auto& [in, want] : strings) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Tune("{\"v\":" + in + "}", ""), WrittenWithV(want));
  }
  // Keys are escaped and mended the same way.
  EXPECT_EQ(Tune("{\"k<\xFF\":1}", ""),
            "{\n" + kAddedApi + ",\n  \"k\\u003c\xEF\xBF\xBD\": 1\n}");
}

TEST(WindowsTuneConfig, AcceptsNestingUpToTheLimit) {
  // 512 levels in all: the root object and 511 arrays.
  const int arrays = 511;
  const std::string in = "{\"d\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  const std::string out = Tune(in, "");
  ASSERT_NE(out, in);
  const Json doc = Json::parse(out);
  const Json* p = &doc["d"];
  int depth = 1;
  while (p->is_array() && !p->empty()) {
    p = &(*p)[0];
    ++depth;
  }
  EXPECT_EQ(depth, arrays);

  const std::string tooDeep = "{\"d\":" + std::string(arrays + 1, '[') + std::string(arrays + 1, ']') + "}";
  EXPECT_EQ(Tune(tooDeep, ""), std::string("refused: ") + kConfigUnreadable);
  // Brackets inside strings are text, not nesting.
  const std::string inText = "{\"d\":\"" + std::string(100000, '[') + "\"}";
  EXPECT_NE(Tune(inText, ""), inText);
}

TEST(WindowsTuneConfig, RewrittenTextReadsBackAsTheAdjustedDocument) {
  const std::string in = R"({
    "log": {"level": "info", "timestamp": true},
    "dns": {"servers": [{"tag": "g", "address": "tls://8.8.8.8"}], "strategy": "ipv4_only"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 9000,
                  "auto_route": true, "strict_route": true, "sniff": true}],
    "outbounds": [{"type": "vless", "tag": "proxy", "server": "a.example", "server_port": 443,
                   "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "weight": 0.25,
                   "tls": {"enabled": true, "server_name": "a.example&b<c>"}},
                  {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"}], "final": "proxy",
              "auto_detect_interface": true, "note": "\u2028 \u00e9 \"q\""}
  })";
  const std::string out = Tune(in, "feedfacefeedfacefeedfacefeedface");
  ASSERT_NE(out, in);
  EXPECT_NE(out.back(), '\n');

  Json want = Json::parse(in);
  want["inbounds"][0]["stack"] = "gvisor";
  want["experimental"]["clash_api"] = {{"external_controller", "127.0.0.1:29123"},
                                       {"secret", "feedfacefeedfacefeedfacefeedface"}};
  EXPECT_EQ(Json::parse(out), want);
  // Once adjusted, the text needs nothing more (a reload in the same run).
  EXPECT_EQ(Tune(out, "feedfacefeedfacefeedfacefeedface"), out);
}

// A TUN with automatic routes filters what leaves beside it and pins the
// engine's own dial to the network card; without automatic routes nothing is
// the tunnel's to guard.
TEST(WindowsTuneConfig, KeepsNamesAndTheEnginesOwnDialWhereTheyBelong) {
  // Each input gets the control interface it lacks, so only these members
  // differ between rows.
  const char* const kHead = R"({"experimental":{"clash_api":null},)";
  struct Row {
    const char* name;
    std::string members;  // after kHead
    std::string want;     // the whole document, compared as JSON
  } rows[] = {
      {"neither member", R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true}]})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,)"
       R"("strict_route":true}],"route":{"auto_detect_interface":true}})"},
      {"both switched off by the panel",
       R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,"strict_route":false}],)"
       R"("route":{"auto_detect_interface":false,"final":"proxy","default_interface":"eth0"}})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,)"
       R"("strict_route":true}],"route":{"auto_detect_interface":true,"final":"proxy","default_interface":"eth0"}})"},
      {"null members count as absent",
       R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,"strict_route":null}],"route":null})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,)"
       R"("strict_route":true}],"route":{"auto_detect_interface":true}})"},
      {"every TUN with automatic routes, and only those",
       R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,"strict_route":true},)"
       R"({"type":"tun","stack":"gvisor","auto_route":true,"strict_route":0},{"type":"tun","stack":"gvisor"},)"
       R"({"type":"mixed","auto_route":true}],"route":{"auto_detect_interface":true}})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,)"
       R"("strict_route":true},{"type":"tun","stack":"gvisor","auto_route":true,"strict_route":true},)"
       R"({"type":"tun","stack":"gvisor"},{"type":"mixed","auto_route":true}],"route":{"auto_detect_interface":true}})"},
      // The engine refuses a "route" of another kind; replacing it would
      // hide the panel's fault behind a configuration it did not send.
      {"a route that is not an object",
       R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true}],"route":"proxy"})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,)"
       R"("strict_route":true}],"route":"proxy"})"},
      {"no automatic routes: nothing added",
       R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":false},{"type":"tun","stack":"gvisor"}]})",
       R"({"experimental":{"clash_api":null},"inbounds":[{"type":"tun","stack":"gvisor","auto_route":false},)"
       R"({"type":"tun","stack":"gvisor"}]})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string in = kHead + r.members;
    const std::string out = Tune(in, "");
    EXPECT_EQ(Json::parse(out), Json::parse(r.want)) << out;
    EXPECT_EQ(Tune(out, ""), out) << "a reload finds more to do";
  }
  // Already as it must be: the panel's text, byte for byte.
  const std::string done = std::string(kHead) +
                           R"("inbounds":[{"type":"tun","stack":"gvisor","auto_route":true,"strict_route":true}],)"
                           R"( "route":{"final":"proxy","auto_detect_interface":true}})";
  EXPECT_EQ(Tune(done, ""), done);
}

// What a panel may make the engine do: one row per field that writes a
// file, opens a listener or fetches something.
TEST(WindowsTuneConfig, HoldsTheEngineToWhatTheClientNeeds) {
  for (const testdata::HostileCase& c : testdata::HostileCases()) {
    SCOPED_TRACE(c.field);
    const std::string cacheFile = c.cacheFileKnown ? testdata::kHostileCacheFile : "";
    auto out = windowsTuneConfig(c.config, testdata::kHostileSecret, cacheFile);
    ASSERT_TRUE(out.ok()) << out.status().message();
    const Json got = Json::parse(*out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << *out;
    EXPECT_EQ(got, Json::parse(c.want)) << *out;
    // A reload in the same run finds nothing more to do.
    auto again = windowsTuneConfig(*out, testdata::kHostileSecret, cacheFile);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
  }
}

// The same fields spelt as the engine would still read them.
TEST(WindowsTuneConfig, HoldsTheEngineToWhatTheClientNeedsHoweverTheTextIsSpelt) {
  for (const testdata::HostileVariant& v : testdata::HostileVariants()) {
    SCOPED_TRACE(v.name + "\n" + v.config);
    auto out = windowsTuneConfig(v.config, testdata::kHostileSecret, v.cacheFileKnown ? testdata::kHostileCacheFile : "");
    if (!v.want) {
      if (out.ok()) {
        ADD_FAILURE() << "taken as " << *out;
      } else {
        EXPECT_EQ(out.status().message(), v.refusal);
      }
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.status().message();
    EXPECT_EQ(Json::parse(*out, nullptr, false), Json::parse(*v.want)) << *out;
  }
}

// Only what can do harm is touched: members and types the adjustment does not
// know, and lookalikes in other places, pass as they came.
TEST(WindowsTuneConfig, LeavesUnknownAndLookalikeMembersAlone) {
  const std::string in = R"({
    "log": {"output": "/tmp/x", "future": {"output": "/tmp/y"}},
    "inbounds": [{"type": "mixed", "listen": "0.0.0.0", "future": 1, "tls": {"certificate_provider": "nowhere"}},
                 {"type": "tun", "stack": "gvisor", "platform": {"http_proxy": {"server": "0.0.0.0"}}}, "listen"],
    "outbounds": [{"type": "Tor", "tag": "a"}, {"type": "socks", "tag": "b", "listen": "0.0.0.0"}],
    "services": [{"type": "future-service", "listen": "0.0.0.0"}],
    "certificate_providers": [{"type": "acme", "tag": "c", "data_directory": "/tmp/z"}],
    "endpoints": [{"type": "tailscale", "state_directory": "/tmp/w"}],
    "experimental": {"clash_api": null, "v2ray_api": {"listen": "0.0.0.0:1"}, "future": {"external_ui": "/tmp/v"}},
    "future": {"log": {"output": "/tmp/u"}}
  })";
  Json want = Json::parse(in);
  want["log"].erase("output");
  want["inbounds"][0]["listen"] = "127.0.0.1";
  EXPECT_EQ(Json::parse(Tune(in, "00112233445566778899aabbccddeeff")), want);
}

TEST(WindowsTuneConfig, KeepsOnlyLoopbackListenAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("127.0.0.1")", true},       {R"("127.255.3.4")", true},    {R"("::1")", true},
      {R"(null)", true},              {R"("0.0.0.0")", false},       {R"("::")", false},
      {R"("")", false},               {R"("localhost")", false},     {R"("127.0.0")", false},
      {R"("127.0.0.1.")", false},     {R"("127.0.0.256")", false},   {R"("1127.0.0.1")", false},
      {R"("127.0.0.99999999999")", false}, {R"("::ffff:127.0.0.1")", false}, {R"("0:0:0:0:0:0:0:1")", false},
      {R"("127.0.0.01")", false},     {R"("127.+1.0.1")", false},    {R"(2130706433)", false},
      {R"(["127.0.0.1"])", false},
  };
  for (const auto& [listen, kept] : cases) {
    SCOPED_TRACE(listen);
    const std::string in = R"({"experimental":{"clash_api":null},"inbounds":[{"type":"socks","listen":)" + listen + "}]}";
    const std::string out = Tune(in, "");
    if (kept) {
      EXPECT_EQ(out, in);
    } else {
      EXPECT_EQ(Json::parse(out)["inbounds"][0]["listen"], "127.0.0.1");
    }
  }
}

}  // namespace
}  // namespace kestrelon::engine
