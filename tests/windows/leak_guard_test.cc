// The guard against the prefix's filtering stand-in (wfp_standin.sh), which
// records this process's filters in the folder KESTRELON_WFP_RECORD names.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/leak_guard.h"
#include "support/test_support.h"

namespace kestrelon::app {
namespace {

struct Recorded {
  std::vector<std::string> lines;
  bool Has(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

Recorded Read(const std::string& folder) {
  Recorded r;
  std::ifstream in(folder + "\\" + std::to_string(GetCurrentProcessId()) + ".txt");
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// An adapter of the machine's (wine's view of the host's), by friendly name.
std::pair<std::string, std::uint32_t> SomeAdapter() {
  ULONG size = 64 * 1024;
  std::vector<unsigned char> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != ERROR_SUCCESS) return {};
  for (auto* a = list; a != nullptr; a = a->Next) {
    if (a->FriendlyName == nullptr || a->IfIndex == 0) continue;
    std::wstring w(a->FriendlyName);
    return {std::string(w.begin(), w.end()), a->IfIndex};
  }
  return {};
}

void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

char ExePath[MAX_PATH];

TEST(LeakGuard, HoldsTheFiltersFollowsTheAdaptersAndKeepsThemOnAFailedApply) {
  testing::TempDir record;
  SetEnv("KESTRELON_WFP_RECORD", record.str());
  GetModuleFileNameA(nullptr, ExePath, MAX_PATH);
  const std::string program = ExePath;
  const auto [adapter, index] = SomeAdapter();
  ASSERT_FALSE(adapter.empty()) << "wine shows no adapter";
  const std::string tunnelRule = "if=" + std::to_string(index) + " ";

  LeakGuard guard;
  // Before the tunnel's adapter exists: no interface let through.
  ASSERT_TRUE(guard.On(program, {"kestrelon-test-none"}).ok());
  const Recorded before = Read(record.str());
  EXPECT_TRUE(before.Has("block 0 Kestrelon: everything else"));
  EXPECT_TRUE(before.Has("permit 14 app="));
  EXPECT_FALSE(before.Has("if="));

  // Its adapter named: the list is replaced, the old filters gone.
  ASSERT_TRUE(guard.On(program, {adapter}).ok());
  const Recorded with = Read(record.str());
  EXPECT_TRUE(with.Has(tunnelRule)) << "no filter for interface " << index;
  EXPECT_FALSE(with.Has(before.lines.front().substr(0, before.lines.front().find(' ') + 1)));
  // Nothing changed: nothing applied again.
  ASSERT_TRUE(guard.Refresh().ok());
  EXPECT_EQ(Read(record.str()).lines, with.lines);

  // A list that cannot be committed: the error names the call, the last
  // list stays whole.
  SetEnv("KESTRELON_WFP_FAIL", "FwpmTransactionCommit0");
  const Status failed = guard.On(program, {"kestrelon-test-none"});
  SetEnv("KESTRELON_WFP_FAIL", "");
  EXPECT_NE(failed.message().find("WFP FwpmTransactionCommit0: "), std::string::npos) << failed.message();
  EXPECT_EQ(Read(record.str()).lines, with.lines);

  // Off: the session ends and its filters with it.
  guard.Off();
  EXPECT_TRUE(Read(record.str()).lines.empty());
  EXPECT_FALSE(std::filesystem::exists(record / (std::to_string(GetCurrentProcessId()) + ".txt")));
  // Refreshing while off puts nothing back.
  EXPECT_TRUE(guard.Refresh().ok());
  EXPECT_TRUE(Read(record.str()).lines.empty());
  SetEnv("KESTRELON_WFP_RECORD", "");
}

// The first application fails: nothing is left in place.
TEST(LeakGuard, AFailedFirstApplyLeavesNoFilters) {
  testing::TempDir record;
  SetEnv("KESTRELON_WFP_RECORD", record.str());
  GetModuleFileNameA(nullptr, ExePath, MAX_PATH);
  for (const char* call : {"FwpmEngineOpen0", "FwpmGetAppIdFromFileName0", "FwpmSubLayerAdd0", "FwpmFilterAdd0"}) {
    SetEnv("KESTRELON_WFP_FAIL", call);
    LeakGuard guard;
    const Status s = guard.On(ExePath, {"kestrelon-test-none"});
    EXPECT_NE(s.message().find(std::string("WFP ") + call + ": "), std::string::npos) << call << ": " << s.message();
    EXPECT_TRUE(Read(record.str()).lines.empty()) << call;
  }
  SetEnv("KESTRELON_WFP_FAIL", "");
  SetEnv("KESTRELON_WFP_RECORD", "");
}

}  // namespace
}  // namespace kestrelon::app
