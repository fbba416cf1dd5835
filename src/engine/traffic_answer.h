// Reading the engine's counters answer (GET /connections). The answer lists
// every open connection and can run to many megabytes; only its two running
// totals are wanted, so they are picked out of the first JSON value without
// building a tree of the rest.
//
// A whole-body parser (simdjson, the tests' reference) would have to hold the
// answer and its index: at 20,000 connections that nearly tripled the
// client's memory, and read the same answer at half the speed or, checking
// every member as the rules below ask, at a quarter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrelon::engine {
namespace answer_text {
class PlainTextScanner;
}

// The two members of the answer that the client uses.
struct connectionsResp {
  std::int64_t UploadTotal = 0;
  std::int64_t DownloadTotal = 0;

  bool operator==(const connectionsResp&) const = default;
};

// Picks the totals out of the answer as it arrives: chunks are fed as the
// network delivers them and nothing of the body is kept, so a list of tens
// of thousands of connections costs no memory beyond the connection's own
// buffers. Holds no heap memory. Not for concurrent use: one per meter run.
//
// Rules: only the first JSON value of the body counts; text after it is
// ignored. It must be an object or null (which counts as an object without
// members). "uploadTotal" and "downloadTotal" are matched exactly or without
// regard to ASCII case; a member that is absent or null leaves its total at
// 0, and when a key comes more than once the last one counts. A total that
// is not an integer within 64 bits, a first value of another kind, an empty
// body, or text that is not JSON gives nullopt: the answer is dropped. Every
// other member is checked for well-formed JSON byte by byte and dropped;
// text inside the first value must be valid UTF-8, as every answer of a real
// engine is, and nesting more than kMaxDepth containers below the top-level
// object drops the answer.
class TrafficAnswerStream {
 public:
  static constexpr int kMaxDepth = 1024;  // below the top-level object

  // Makes the stream ready for the next answer.
  void Reset();
  // The next piece of the body, split anywhere.
  void Feed(std::string_view chunk);
  // The totals of the body fed so far, read as a whole: nullopt while the
  // first value is incomplete or once it has failed.
  std::optional<connectionsResp> Result() const;
  // True once further bytes cannot change Result().
  bool Settled() const { return mode_ == Mode::kDone || mode_ == Mode::kFailed; }

 private:
  enum class Mode : std::uint8_t {
    kValue,         // a value is due (white space first)
    kKeyOrClose,    // after '{'
    kValueOrClose,  // after '['
    kKey,           // after ',' in an object
    kColon,
    kAfterValue,    // a value has ended: ',' or a closing bracket is due
    kString,
    kEscape,
    kHex,           // the four hex digits of \u
    kLowBackslash,  // a high surrogate wants "\u" and a low one
    kLowU,
    kUtf8,          // continuation bytes of a multi-byte character
    kLiteral,
    kMinus,         // number states, named by what was read last
    kZero,
    kInt,
    kDot,
    kFrac,
    kExp,
    kExpSign,
    kExpDigits,
    kDone,
    kFailed,
  };

  void Run(const char* p, const char* end);
  // The state machine (traffic_answer_stream.cc). Each of these reads from p
  // in one state and returns where it stopped: nullptr once this chunk can go
  // no further (it has ended, or the answer is settled).
  const char* Step(const char* p, const char* end, answer_text::PlainTextScanner& text);
  const char* BeginValue(const char* p, const char* end);
  const char* KeyOrClose(const char* p, const char* end);
  const char* AfterValue(const char* p, const char* end);
  const char* StringText(const char* p, const char* end, answer_text::PlainTextScanner& text);
  const char* EndString(const char* p, const char* end);
  const char* StartString(const char* p, bool key);
  const char* Escape(const char* p);
  const char* EscapeHex(const char* p);
  const char* Utf8Continuation(const char* p);
  const char* LiteralText(const char* p, const char* end);
  const char* NumberText(const char* p, const char* end);
  const char* Fail() {
    mode_ = Mode::kFailed;
    return nullptr;
  }
  void StartLiteral(const char* word) {
    literal_ = word;
    literalAt_ = 0;
    mode_ = Mode::kLiteral;
  }
  void Digit(char c);
  bool EndNumber();
  void KeyByte(char c);
  void KeyCodePoint(std::uint32_t cp);
  void TakeKey();
  // Inline: the fast path in front of the state machine, in a file of its
  // own, opens and closes most of the containers.
  bool Open(bool object) {
    if (depth_ > kMaxDepth) return false;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      open_[depth_ / 64] |= bit;
    } else {
      open_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    mode_ = object ? Mode::kKeyOrClose : Mode::kValueOrClose;
    return true;
  }
  bool Close(char c) {
    if (InObject() != (c == '}')) return false;
    --depth_;
    mode_ = depth_ == 0 ? Mode::kDone : Mode::kAfterValue;
    return true;
  }
  bool InObject() const { return (open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u; }

  // The objects of a list are mostly written alike: the same names and
  // brackets, and many of the same values; only some scalars differ. The
  // first one read is kept as a shape: its text, and where its scalars are.
  // An object after it is compared with that text 16 bytes at a time; where
  // they differ inside a scalar, that scalar is read and checked on its own
  // and the comparing carries on after it. An object that matches is passed
  // over whole. Anything else is read token by token as ever, so the shape
  // only ever saves time; it never decides.
  enum class Gap : std::uint8_t { kEnd, kText, kNumber, kWord };
  struct ShapePiece {
    // Exact text, then a scalar (a text's contents, without its quotes).
    std::uint16_t at = 0, size = 0, valueSize = 0;
    Gap gap = Gap::kEnd;
  };
  static constexpr std::size_t kShapeText = 1024, kShapePieces = 64;
  void LearnShape(const char* p, const char* end);
  // Whether the object at q is the kept shape with a well-formed scalar
  // wherever it differs from it; q is moved past it when it is.
  enum class Fit : std::uint8_t { kWhole, kDiffers, kShort };
  Fit FitShape(const char*& q, const char* end) const;
  // Where the scalar of `gap` that starts at q ends, or nullptr where it is
  // not one that can stand there or the chunk may end first.
  static const char* ScalarEnd(Gap gap, const char* q, const char* end, bool& shortOfChunk);
  // The end of the object at p when the shape passed over it, else nullptr.
  const char* PassOverByShape(const char* p, const char* end);
  // The fast path (traffic_answer_skim.cc): reads the usual tokens below the
  // top-level object and returns where the state machine is to carry on.
  const char* Skim(const char* p, const char* end, answer_text::PlainTextScanner& text);
  char shapeText_[kShapeText + 16] = {};  // the tail keeps 16-byte loads inside
  ShapePiece shape_[kShapePieces];
  std::uint8_t shapePieces_ = 0;  // 0 while no shape is kept
  std::uint16_t shapeSize_ = 0;
  int shapeDepth_ = 0;  // where in the answer its objects are
  // Objects the shape passed over, and objects it was tried on and missed: a
  // list whose objects differ too often stops trying.
  std::uint32_t shapeHits_ = 0, shapeMisses_ = 0;

  Mode mode_ = Mode::kValue;
  int depth_ = 0;  // open containers, the top-level object included
  std::uint64_t open_[kMaxDepth / 64 + 1] = {};  // bit set: that container is an object
  connectionsResp totals_;
  std::int64_t* total_ = nullptr;  // the total whose value is being read
  // A top-level member name, decoded, as far as a total's name can go.
  char key_[16] = {};
  std::size_t keyLen_ = 0;
  bool stringIsKey_ = false;  // the string being read names a member
  bool readingKey_ = false;   // ... of the top-level object: kept in key_
  // The literal being matched and how much of it has been.
  const char* literal_ = nullptr;
  std::uint8_t literalAt_ = 0;
  // \u escapes and UTF-8 sequences under way.
  std::uint32_t cp_ = 0, cpMin_ = 0, high_ = 0;
  std::uint8_t need_ = 0;
  // A total's digits, accumulated as a negative number (the larger range).
  std::int64_t number_ = 0;
  bool negative_ = false, overflow_ = false;
};

}  // namespace kestrelon::engine
