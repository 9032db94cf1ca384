// The README's tables that are made from the code: they must equal what the code makes now.
// ORVIK_UPDATE_README=1 writes the tables the code makes into README.md instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/handlers.h"
#include "core/settings.h"
#include "support/proc.h"

namespace orvik {
namespace {

const std::string kBegin = "<!-- enable-keys: made by test_readme_tables_test -->\n";
const std::string kEnd = "<!-- enable-keys end -->\n";

TEST(ReadmeTables, TheEnableKeysTableIsTheCodes) {
  const std::string path = std::string(ORVIK_SOURCE_DIR) + "/README.md";
  std::string readme = test::FileContents(path);
  const auto begin = readme.find(kBegin);
  ASSERT_NE(begin, std::string::npos) << "no enable-keys table in " << path;
  const auto from = begin + kBegin.size();
  const auto end = readme.find(kEnd, from);
  ASSERT_NE(end, std::string::npos);
  const std::string table = EnableKeysMarkdown();
  const char* update = std::getenv("ORVIK_UPDATE_README");
  if (update != nullptr && std::string(update) == "1") {
    readme.replace(from, end - from, table);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << readme;
    return;
  }
  EXPECT_EQ(readme.substr(from, end - from), table)
      << "README.md is out of date: run ORVIK_UPDATE_README=1 tests/test_readme_tables_test";
}

// Every key of the settings is in the table, and every request of the request tables that has a
// key is under one.
TEST(ReadmeTables, EveryKeyAndItsRequests) {
  const auto keys = EnableKeys();
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kTestFlagCount + kActionFlagCount));
  auto requestsOf = [&](const std::string& key, bool action) {
    for (const TEnableKey& k : keys) {
      if (k.Key == key && k.Action == action) return k.Requests;
    }
    return std::vector<std::string>{"missing"};
  };
  EXPECT_EQ(requestsOf("Ping", false), std::vector<std::string>{"TEST-Ping"});
  EXPECT_EQ(requestsOf("TextLog", false),
            (std::vector<std::string>{"TEST-TextLog2", "TEST-TextLog3", "GetFilesList"}));
  EXPECT_EQ(
      requestsOf("WMI", false),
      (std::vector<std::string>{"TEST-WMI", "getsysinfo1 (with SNMP)", "getsysinfo2 (with SNMP)"}));
  EXPECT_EQ(requestsOf("ExternalCmd", true), std::vector<std::string>{"ACT-ExternalCmd"});
  for (const TRequestName& n : ActionRequestNames()) {
    bool found = false;
    for (const TEnableKey& k : keys) {
      for (const std::string& r : k.Requests) found = found || r == n.Name;
    }
    EXPECT_TRUE(found) << n.Name;
  }
}

// A "600" names the key that is off in the section of the agent that answers; a key that is on
// gives no note.
TEST(ReadmeTables, TheSwitchedOffNoteNamesKeyAndSection) {
  SetSettingsLayout(ActiveSettingsLayout());
  SetFlagReader(AgentFlagByKey);
  EXPECT_EQ(SwitchedOffNote("TEST-Ping"),
            "\"TEST-Ping\" is switched off (600): Ping=1 in [Active_EnabledTests] of orvik.ini "
            "turns it on");
  EXPECT_EQ(SwitchedOffNote("ACT-RKill"),
            "\"ACT-RKill\" is switched off (600): RKill=1 in [Active_EnabledActions] of orvik.ini "
            "turns it on");
  EXPECT_EQ(SwitchedOffNote("TEST-DNS"), "");
  EXPECT_EQ(SwitchedOffNote("GetInfo"), "");
  SetFlagReader(nullptr);
}

}  // namespace
}  // namespace orvik
