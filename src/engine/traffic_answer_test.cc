#include "engine/traffic_answer.h"
#include "support/traffic_answer_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::engine {
namespace {

using namespace std::string_literals;

// An answer shaped like the engine's: totals first, then `n` connections
// with nested objects, arrays and escaped strings, then more members.
std::string Answer(std::int64_t up, std::int64_t down, int n) {
  std::string s = "{\"downloadTotal\":" + std::to_string(down) + ",\"uploadTotal\":" + std::to_string(up) +
                  ",\"connections\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"c" + std::to_string(i) +
         "\",\"metadata\":{\"network\":\"tcp\",\"host\":\"a\\\"b\\\\c\\u00e9.example\",\"destinationPort\":\"443\","
         "\"uploadTotal\":\"not this one\"},\"upload\":" +
         std::to_string(i * 7) + ",\"download\":" + std::to_string(i * 11) +
         ",\"chains\":[\"direct\",[]],\"rule\":\"final\",\"x\":[1.5e3,-0.25,true,false,null,{}]}";
  }
  s += "],\"memory\":25165824}";
  return s;
}

// The stream's reading of `body` when the network hands it over in pieces of
// `size` bytes (the last one shorter).
std::optional<connectionsResp> Streamed(std::string_view body, std::size_t size) {
  TrafficAnswerStream stream;
  for (std::size_t at = 0; at < body.size(); at += size) stream.Feed(body.substr(at, size));
  return stream.Result();
}

// The stream must read `body` as the whole-body reader does, however the
// body is cut: whole, byte by byte, in typical network pieces, and (for
// short bodies) at every point, which puts a cut inside every string,
// escape, multi-byte character, number, literal and key.
void ExpectStreamAgrees(std::string_view body, const std::optional<connectionsResp>& want) {
  for (std::size_t size : {body.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384}}) {
    SCOPED_TRACE("pieces of " + std::to_string(size));
    EXPECT_EQ(Streamed(body, size), want);
  }
  if (body.size() > 4096) return;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    TrafficAnswerStream stream;
    stream.Feed(body.substr(0, cut));
    stream.Feed(body.substr(cut));
    if (stream.Result() != want) {
      ADD_FAILURE() << "cut after byte " << cut << ": \"" << body.substr(0, cut) << "\" + \"" << body.substr(cut)
                    << "\"";
      return;
    }
  }
}

// The real engine writes its members in sorted order: the totals after the
// whole connections list.
std::string EngineOrderAnswer(std::int64_t up, std::int64_t down, int n) {
  std::string s = Answer(0, 0, n);
  s = "{\"connections\":" + s.substr(s.find('[')) ;
  s.resize(s.rfind(']') + 1);
  return s + ",\"downloadTotal\":" + std::to_string(down) + ",\"memory\":25165824,\"uploadTotal\":" +
         std::to_string(up) + "}";
}

TEST(TrafficAnswerReader, TakesTheTotals) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::string body;
    connectionsResp want;
  } cases[] = {
      {"engine answer", Answer(123, 456, 3), {123, 456}},
      {"totals after the list", EngineOrderAnswer(123, 456, 3), {123, 456}},
      {"escapes and characters of every length in names and values",
       "{\"\\u0075pload\\u0054otal\":7,\"\\ud83d\\ude00\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\":\"\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\"}",
       {7, 0}},
      {"a longer name that starts like a total", R"({"uploadTotalAndMore":5,"downloadTotal":6})", {0, 6}},
      {"no connections", R"({"uploadTotal":1,"downloadTotal":2,"connections":null})", {1, 2}},
      {"white space around", " \r\n\t{ \"uploadTotal\" : 1 , \"downloadTotal\" : 2 }\n", {1, 2}},
      {"a second value after the first", R"({"uploadTotal":1,"downloadTotal":2} {"uploadTotal":9})", {1, 2}},
      {"junk after the first value", "{\"uploadTotal\":1,\"downloadTotal\":2}garbage]]", {1, 2}},
      {"unclosed string after the first value", "{\"uploadTotal\":1} \"abc", {1, 0}},
      {"invalid UTF-8 after the first value", "{\"uploadTotal\":1}\xff\xfe", {1, 0}},
      {"brackets inside strings", R"({"a":"{[","b":"\"}","uploadTotal":1}]})", {1, 0}},
      {"junk after null", "null]", {0, 0}},
      {"null", "null", {0, 0}},
      {"null with white space", " null\n", {0, 0}},
      {"empty object", "{}", {0, 0}},
      {"an error answer", R"({"message":"Unauthorized"})", {0, 0}},
      {"null total", R"({"uploadTotal":null,"downloadTotal":5})", {0, 5}},
      {"one total absent", R"({"downloadTotal":5})", {0, 5}},
      {"keys in other capitals", R"({"UPLOADTOTAL":3,"DownloadTotal":4})", {3, 4}},
      {"escaped key", R"({"upload\u0054otal":3,"downloadTotal":4})", {3, 4}},
      {"last duplicate wins", R"({"uploadTotal":1,"uploadtotal":7,"downloadTotal":4})", {7, 4}},
      {"null duplicate keeps the earlier", R"({"uploadTotal":1,"uploadTotal":null})", {1, 0}},
      {"64-bit limits", R"({"uploadTotal":9223372036854775807,"downloadTotal":-9223372036854775808})", {kMax, kMin}},
      {"negative zero", R"({"uploadTotal":-0})", {0, 0}},
      {"other members of every kind",
       R"({"a":"}","b":[{"uploadTotal":99}],"c":{"downloadTotal":99},"d":1e400,"uploadTotal":1})",
       {1, 0}},
  };
  TrafficAnswerReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reader.Read(c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    ExpectStreamAgrees(c.body, c.want);
  }
}

TEST(TrafficAnswerReader, DropsWhatItCannotRead) {
  const std::string full = Answer(5, 6, 20);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n "},
      {"array", R"([{"uploadTotal":1}])"},
      {"string", R"("uploadTotal")"},
      {"number", "12"},
      {"true", "true"},
      {"false", "false"},
      {"not JSON", "<html>bad gateway</html>"},
      {"broken literal", "nul"},
      {"fraction", R"({"uploadTotal":1.5})"},
      {"integral fraction", R"({"uploadTotal":1.0})"},
      {"exponent", R"({"uploadTotal":1e3})"},
      {"beyond 64 bits", R"({"uploadTotal":9223372036854775808})"},
      {"below 64 bits", R"({"downloadTotal":-9223372036854775809})"},
      {"string total", R"({"uploadTotal":"12"})"},
      {"boolean total", R"({"downloadTotal":true})"},
      {"object total", R"({"downloadTotal":{}})"},
      {"wrong type even when a later duplicate is fine", R"({"uploadTotal":"1","uploadTotal":2})"},
      {"leading zero", R"({"uploadTotal":01})"},
      {"cut off after the totals", full.substr(0, full.size() / 2)},
      {"cut off inside a total", R"({"uploadTotal":12)"},
      {"unclosed string", R"({"uploadTotal":1,"x":"abc)"},
      {"invalid UTF-8 inside the value", "{\"uploadTotal\":1,\"x\":\"\xff\"}"},
      {"cut off, then junk", "{\"uploadTotal\":1,\"x\":[} x"},
      {"cut off inside an escape", R"({"uploadTotal":1,"x":"\u00)"},
      {"cut off inside a character", "{\"uploadTotal\":1,\"x\":\"\xe2\x82"},
      {"cut off inside a literal", R"({"uploadTotal":1,"x":tru)"},
      {"cut off inside a name", R"({"uploadTotal":1,"downloadTo)"},
      {"cut off before the totals of the engine's order", EngineOrderAnswer(5, 6, 20).substr(0, 3000)},
      {"an overlong character", "{\"x\":\"\xc0\xaf\",\"uploadTotal\":1}"},
      {"a surrogate written as UTF-8", "{\"x\":\"\xed\xa0\x80\",\"uploadTotal\":1}"},
      {"a control character in a string", "{\"x\":\"a\tb\",\"uploadTotal\":1}"},
      {"a NUL byte between members", "{\"uploadTotal\":1,\0\"x\":2}"s},
      {"a NUL byte in a name", "{\"upload\0Total\":1}"s},
      {"a missing value", R"({"x":,"uploadTotal":1})"},
      {"a missing comma", R"({"x":1 "uploadTotal":1})"},
  };
  TrafficAnswerReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reader.Read(c.body).has_value());
    ExpectStreamAgrees(c.body, std::nullopt);
    // A dropped answer leaves the reader fit for the next one.
    EXPECT_EQ(reader.Read(std::string_view(R"({"uploadTotal":1})")), (connectionsResp{1, 0}));
  }
}

TEST(TrafficAnswerReader, ReusesItsBuffersAcrossAnswersOfAnySize) {
  TrafficAnswerReader reader;
  TrafficAnswerStream stream;
  const std::vector<int> sizes = {50000, 0, 1000, 50000, 1};
  for (int n : sizes) {
    SCOPED_TRACE(n);
    std::string body = Answer(n * 3LL, n * 5LL, n);
    EXPECT_EQ(reader.Read(body), (connectionsResp{n * 3LL, n * 5LL}));
    // In place, with and without spare capacity for the padding.
    std::string tight = body;
    tight.shrink_to_fit();
    EXPECT_EQ(reader.ReadInPlace(tight), (connectionsResp{n * 3LL, n * 5LL}));
    std::string roomy = body;
    roomy.reserve(body.size() + 4096);
    EXPECT_EQ(reader.ReadInPlace(roomy), (connectionsResp{n * 3LL, n * 5LL}));
    EXPECT_EQ(roomy, body);
    // One stream, reset between answers, as the meter uses it.
    stream.Reset();
    stream.Feed(body);
    EXPECT_EQ(stream.Result(), (connectionsResp{n * 3LL, n * 5LL}));
  }
}

// Members that are not JSON, which the simdjson reader skips by their
// brackets without looking inside, make the stream drop the answer, as the
// reader of builds without simdjson does.
TEST(TrafficAnswerStream, DropsMalformedMembersTheReaderSkips) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a lone low surrogate", R"({"x":"\udc00","uploadTotal":1})"},
      {"a high surrogate without its low one", R"({"x":"\ud800x","uploadTotal":1})"},
      {"a bracket that does not match", R"({"x":[1},"uploadTotal":1})"},
      {"a trailing comma", R"({"x":[1,],"uploadTotal":1})"},
      {"a bare minus", R"({"x":-,"uploadTotal":1})"},
      {"an exponent without digits", R"({"x":1e+,"uploadTotal":1})"},
      {"a fraction without digits", R"({"x":1.,"uploadTotal":1})"},
      {"a word that is no literal", R"({"x":trux,"uploadTotal":1})"},
      {"an unknown escape", R"({"x":"\q","uploadTotal":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStreamAgrees(c.body, std::nullopt);
  }
}

// Far into a long list, where the stream reads fastest, the same rules hold
// as anywhere else: each value is planted in one connection in the middle of
// a list in the real engine's shape, with plenty of list before and after it,
// and the answer is cut at every point.
TEST(TrafficAnswerStream, ReadsDeepInsideALongListByTheSameRules) {
  auto answer = [](std::string_view planted) {
    std::string s = "{\"connections\":[";
    for (int i = 0; i < 8; ++i) {
      if (i) s += ',';
      s += R"({"chains":["proxy"],"download":0,"id":"71a5bf01-9907-42c6-9744-b32e5664)" + std::to_string(1000 + i) +
           R"(","metadata":{"destinationIP":"10.201.0.1","destinationPort":"45911","dnsMode":"normal","host":"",)"
           R"("network":"tcp","processPath":"","sourceIP":"172.19.0.1","sourcePort":"51064","type":"tun/tun-in"},)"
           R"("rule":"final","rulePayload":"","start":"2026-12-16T10:31:31.892484438Z","upload":5,"x":)";
      s += i == 4 ? planted : "0";
      s += '}';
    }
    return s + "],\"downloadTotal\":2,\"memory\":25165824,\"uploadTotal\":1}";
  };
  struct Case {
    const char* name;
    std::string planted;
  };
  const Case valid[] = {
      {"white space between tokens", " [ 1 ,\t{ \"a\" :\n\"b\" } ]\r"},
      {"white space in empty containers", "[{ },[\n],{\"a\":[ ]}]"},
      {"literals", "[true,false,null]"},
      {"numbers of every form", "[-0,0.5,-1.5e-3,1E+9,0e0,123456789012345678901234567890]"},
      {"escapes", R"("a\"b\\c\/\b\f\n\r\t =\u003e \ud83d\ude00")"},
      {"multi-byte characters", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"empty containers and text", R"([{},[],"",{"":""}])"},
      {"nesting", R"([[[[{"a":[{"b":[[]]}]}]]]])"},
      {"a nested member named like a total", R"({"uploadTotal":5,"downloadTotal":"x"})"},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.name);
    ExpectStreamAgrees(answer(c.planted), connectionsResp{1, 2});
  }
  const Case invalid[] = {
      {"no value", ""},
      {"a bracket that does not match", "[1}"},
      {"a stray closing bracket", "1]"},
      {"a trailing comma in a list", "[1,]"},
      {"a trailing comma in an object", R"({"a":1,})"},
      {"a member without a value", R"({"a":})"},
      {"a member without a colon", R"({"a" 1})"},
      {"a name that is not text", R"({1:2})"},
      {"a colon in a list", R"(["a":1])"},
      {"two values without a comma", "[1 2]"},
      {"two texts without a comma", R"(["a""b"])"},
      {"a number followed by text", R"(1"a")"},
      {"a leading zero", "01"},
      {"a bare minus", "-"},
      {"a minus before a letter", "-a"},
      {"a fraction without digits", "1."},
      {"an exponent without digits", "1e+"},
      {"a word that is no literal", "trux"},
      {"an unknown escape", R"("\q")"},
      {"a lone low surrogate", R"("\udc00")"},
      {"a control character in text", "\"a\x01b\""},
      {"a NUL byte in text", "\"a\0b\""s},
      {"an overlong character", "\"\xC0\xAF\""},
      {"an encoded surrogate", "\"\xED\xA0\x80\""},
      {"a cut character", "\"\xE2\x82\""},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    ExpectStreamAgrees(answer(c.planted), std::nullopt);
  }
  // The depth limit counts the same way there.
  const int below = TrafficAnswerStream::kMaxDepth - 2;  // the list and the connection are two
  for (const char* open : {"[", "{\"a\":"}) {
    const char close = open[0] == '[' ? ']' : '}';
    auto nest = [&](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) s += open;
      s += '0';
      return s + std::string(static_cast<std::size_t>(depth), close);
    };
    SCOPED_TRACE(open);
    EXPECT_EQ(Streamed(answer(nest(below)), 1 << 20), (connectionsResp{1, 2}));
    EXPECT_EQ(Streamed(answer(nest(below + 1)), 1 << 20), std::nullopt);
  }
}

// Objects of a list that are written like the first one are compared with it
// and only what differs is read on its own: each case changes one object of a
// list, first or in the middle, and the answer must read as if every byte had
// been read. A list whose objects keep changing must read the same way too.
TEST(TrafficAnswerStream, ReadsListObjectsThatDifferFromTheFirstByTheSameRules) {
  const std::string like =
      R"({"chains":["proxy"],"download":5,"id":"71a5bf01","metadata":{"destinationIP":"10.201.0.1","host":"",)"
      R"("network":"tcp"},"ok":true,"rule":"final","start":"2026-12-16T10:31:31Z","upload":1.5e3})";
  struct Case {
    const char* name;
    std::string from, to;  // in one object, the first `from` becomes `to`
  };
  auto changed = [&](const Case& c) {
    std::string odd = like;
    if (!c.from.empty()) odd.replace(odd.find(c.from), c.from.size(), c.to);
    return odd;
  };
  auto answer = [&](const std::vector<std::string>& objects) {
    std::string s = "{\"connections\":[";
    for (std::size_t i = 0; i < objects.size(); ++i) s += (i ? "," : "") + objects[i];
    return s + "],\"downloadTotal\":2,\"memory\":25165824,\"uploadTotal\":1}";
  };
  const Case valid[] = {
      {"the same object", "", ""},
      {"a longer text", R"("tcp")", R"("tcp6")"},
      {"a shorter text", R"("final")", R"("fin")"},
      {"an empty text", R"("final")", R"("")"},
      {"a text where the first has an empty one", R"("host":"")", R"("host":"example.com")"},
      {"escapes", R"("final")", R"("a\"b\\c\/\b\f\n\r\t =\u003e \u00e9")"},
      {"a surrogate pair", R"("final")", R"("\ud83d\ude00")"},
      {"multi-byte characters", R"("final")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a longer number", R"("download":5)", R"("download":55)"},
      {"a number of every part", R"("download":5)", R"("download":-5.25E+3)"},
      {"a shorter number", "1.5e3", "1"},
      {"zero", R"("download":5)", R"("download":0)"},
      {"another word", "true", "false"},
      {"null for a word", "true", "null"},
      {"a text for a number", R"("download":5)", R"("download":"5")"},
      {"a number for a text", R"("final")", "7"},
      {"an object for a number", R"("download":5)", R"("download":{"a":[1,{}]})"},
      {"one more in a list", R"(["proxy"])", R"(["proxy","direct"])"},
      {"an empty list", R"(["proxy"])", "[]"},
      {"a member more", R"("ok":true,)", R"("ok":true,"new":[null],)"},
      {"a member less", R"("ok":true,)", ""},
      {"another name", R"("rule")", R"("rules")"},
      {"white space", R"("rule":"final")", " \"rule\" :\t\"final\"\n"},
      {"a nested member named like a total", R"("host")", R"("uploadTotal")"},
      {"an empty object", like, "{}"},
  };
  const Case invalid[] = {
      {"a control byte in a text", R"("final")", "\"fi\x01nal\""},
      {"an unknown escape", R"("final")", R"("\q")"},
      {"a \\u escape that is not hex", R"("final")", R"("\u12G4")"},
      {"a lone low surrogate", R"("final")", R"("\udc00")"},
      {"a high surrogate alone", R"("final")", R"("\ud83dx")"},
      {"an overlong character", R"("final")", "\"\xC0\xAF\""},
      {"a cut character", R"("final")", "\"\xE2\x82\""},
      {"an encoded surrogate", R"("final")", "\"\xED\xA0\x80\""},
      {"a character past U+10FFFF", R"("final")", "\"\xF4\x90\x80\x80\""},
      {"a continuation byte alone", R"("final")", "\"a\x80\""},
      {"a leading zero", R"("download":5)", R"("download":05)"},
      {"a bare minus", R"("download":5)", R"("download":-)"},
      {"a fraction without digits", R"("download":5)", R"("download":5.)"},
      {"an exponent without digits", "1.5e3", "1.5e"},
      {"a plus sign", R"("download":5)", R"("download":+5)"},
      {"a word cut short", "true", "tru"},
      {"a word too long", "true", "truee"},
      {"a word that is no literal", "true", "nul"},
      {"a word with a wrong last letter", "true", "falsy"},
      {"an unclosed text", R"("final",)", R"("final,)"},
      {"a missing comma", R"("ok":true,)", R"("ok":true )"},
      {"a missing colon", R"("rule":)", R"("rule")"},
      {"a bracket that does not match", R"(["proxy"])", R"(["proxy"})"},
      {"an unclosed object", R"("upload":1.5e3})", R"("upload":1.5e3)"},
      {"a stray closing bracket", R"("ok":true,)", R"("ok":true},)"},
      {"a trailing comma", R"("upload":1.5e3})", R"("upload":1.5e3,})"},
  };
  for (const std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(at == 0 ? "the first object" : "an object in the middle");
    auto expect = [&](const auto& cases, const std::optional<connectionsResp>& want) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objects(5, like);
        objects[at] = changed(c);
        ExpectStreamAgrees(answer(objects), want);
      }
    };
    expect(valid, connectionsResp{1, 2});
    expect(invalid, std::nullopt);
  }
  // Objects of two shapes by turns, with the change last, where the list
  // has long been read token by token.
  const Case other{"a member less", R"("ok":true,)", ""};
  const Case last[] = {{"one more in a list", R"(["proxy"])", R"(["proxy","direct"])"},
                       {"a control byte in a text", R"("final")", "\"fi\x01nal\""}};
  for (const auto& c : last) {
    SCOPED_TRACE(c.name);
    const bool good = &c == &last[0];
    std::vector<std::string> objects;
    for (int i = 0; i < 60; ++i) objects.push_back(i % 2 ? changed(other) : like);
    objects.push_back(changed(c));
    EXPECT_EQ(Streamed(answer(objects), 1 << 20), good ? std::optional(connectionsResp{1, 2}) : std::nullopt);
  }
}

// Nesting: the stream reads what the reader reads up to its depth limit and
// refuses one level more (the simdjson reader does not count the depth of
// what it skips), and a depth bomb fails as soon as it passes the limit.
TEST(TrafficAnswerReader, NestingDepth) {
  constexpr int kDeepest = TrafficAnswerStream::kMaxDepth + 1;
  auto nested = [](int depth, bool objects) {
    // `depth` containers, the top-level object included.
    std::string s = "{\"uploadTotal\":1,\"x\":";
    for (int i = 1; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "0";
    for (int i = 1; i < depth; ++i) s += objects ? "}" : "]";
    return s + ",\"downloadTotal\":2}";
  };
  TrafficAnswerReader reader;
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string deepest = nested(kDeepest, objects);
    EXPECT_EQ(reader.Read(deepest), (connectionsResp{1, 2}));
    EXPECT_EQ(Streamed(deepest, 5), (connectionsResp{1, 2}));
    EXPECT_EQ(Streamed(nested(kDeepest + 1, objects), 5), std::nullopt);
  }
  // A bomb far deeper than the limit fails as soon as it passes it.
  TrafficAnswerStream stream;
  stream.Feed("{\"x\":" + std::string(kDeepest, '[') + "]");
  EXPECT_TRUE(stream.Settled());
  EXPECT_EQ(stream.Result(), std::nullopt);
}

}  // namespace
}  // namespace kestrelon::engine
