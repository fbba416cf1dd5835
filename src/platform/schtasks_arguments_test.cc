#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/autostart.h"

namespace kestrelon::platform {
namespace {

TEST(SchtasksArguments, ExactListsForBothDirections) {
  using List = std::vector<std::string>;
  const std::string xml = R"(C:\Users\Ann Lee\AppData\Local\Temp\kestrelon-task-0a1b.xml)";
  EXPECT_EQ(SchtasksArguments(true, xml), (List{"/Create", "/TN", "KestrelonClient", "/XML", xml, "/F"}));
  EXPECT_EQ(SchtasksArguments(false, xml), (List{"/Delete", "/TN", "KestrelonClient", "/F"}));
}

// The text between <tag> and </tag>, or nothing when the tag is missing or
// appears twice.
std::optional<std::string> Element(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const auto start = xml.find(open);
  if (start == std::string::npos || xml.find(open, start + 1) != std::string::npos) return std::nullopt;
  const auto end = xml.find(close, start);
  if (end == std::string::npos) return std::nullopt;
  return xml.substr(start + open.size(), end - start - open.size());
}

// What the Task Scheduler would otherwise default to for each setting is
// the fault: below-normal priority, no start on battery, a stop when
// unplugged, an end after three days.
TEST(LogonTaskXml, RunsTheClientAsAnOrdinaryProgramForAsLongAsTheSession) {
  const std::string xml = LogonTaskXml(R"(C:\Program Files\Kestrelon 直播端\kestrelon.exe)");
  const std::pair<const char*, const char*> want[] = {
      {"Priority", "4"},
      {"DisallowStartIfOnBatteries", "false"},
      {"StopIfGoingOnBatteries", "false"},
      {"ExecutionTimeLimit", "PT0S"},
      {"MultipleInstancesPolicy", "IgnoreNew"},
      {"RunLevel", "HighestAvailable"},
      {"Command", R"(C:\Program Files\Kestrelon 直播端\kestrelon.exe)"},
  };
  for (const auto& [tag, value] : want) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(Element(xml, tag), value);
  }
  EXPECT_NE(xml.find("<LogonTrigger>"), std::string::npos);
  EXPECT_EQ(xml.find("<Arguments>"), std::string::npos);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 0), 0u);
}

// A path is text of the Command element, whatever it holds: no character
// of it may close the element or add one (an <Arguments>, another <Exec>).
TEST(LogonTaskXml, ThePathCannotAddToTheDefinition) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\R&D\kestrelon.exe)", R"(C:\R&amp;D\kestrelon.exe)"},
      {R"(C:\a</Command><Arguments>x</Arguments><Command>b.exe)",
       R"(C:\a&lt;/Command&gt;&lt;Arguments&gt;x&lt;/Arguments&gt;&lt;Command&gt;b.exe)"},
      {R"(C:\"quoted" 'single'\k.exe)", R"(C:\&quot;quoted&quot; &apos;single&apos;\k.exe)"},
  };
  for (const auto& [path, escaped] : cases) {
    SCOPED_TRACE(path);
    const std::string xml = LogonTaskXml(path);
    EXPECT_EQ(Element(xml, "Command"), escaped);
    EXPECT_EQ(xml.find("<Arguments>"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrelon::platform
