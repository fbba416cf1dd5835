#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace kestrelon::platform {
namespace {

using ::kestrelon::testing::TempDir;
using ::kestrelon::testing::WriteAll;

TEST(FilesTest, TailIsTheLastBytesAskedFor) {
  TempDir dir;
  const std::string big(100000, 'x');
  struct Case {
    std::string content;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short log\n", 64, "short log\n"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 4, "6789"},
      {big + "FATAL last line\n", 16, "FATAL last line\n"},
      {"", 64, ""},
      {"anything", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string file = dir / "singbox.log";
    WriteAll(file, c.content);
    auto tail = ReadFileTail(file, c.max);
    ASSERT_TRUE(tail.ok()) << tail.status().message();
    EXPECT_EQ(*tail, c.want) << c.content.size() << " bytes, last " << c.max;
  }
  auto missing = ReadFileTail(dir / "missing.log", 64);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), ::testing::StartsWith("open " + (dir / "missing.log") + ": "));
}

TEST(FilesTest, ReadFileRefusesWhatPassesItsLimit) {
  TempDir dir;
  const std::string ten = dir / "ten";
  WriteAll(ten, "0123456789");
  // The kernel's own files stat as empty and hold more: only the read itself
  // can tell that they pass the limit, as a file that grows after the stat.
  const std::string unsized = "/proc/self/status";
  struct Case {
    const std::string& path;
    std::size_t limit;
    bool whole;
  } cases[] = {
      {ten, 10, true},
      {ten, 9, false},
      {unsized, 64, false},
      {unsized, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto data = ReadFile(c.path, c.limit);
    if (c.whole) {
      ASSERT_TRUE(data.ok()) << data.status().message();
      EXPECT_LE(data->size(), c.limit);
      EXPECT_FALSE(data->empty());
    } else {
      ASSERT_FALSE(data.ok()) << data->size() << " bytes read";
      EXPECT_EQ(data.status().message(), "read " + c.path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

}  // namespace
}  // namespace kestrelon::platform
