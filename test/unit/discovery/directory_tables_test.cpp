// The directory tables' refresh rules, with a clock and listers of the test's own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/ad_directory.h"

namespace orvik {
namespace {

constexpr double kMinute = 1.0 / (24 * 60);

struct Fixture {
  double now = 45000;
  int computerCalls = 0;
  int subnetCalls = 0;
  bool computersFail = true;
  bool subnetsFail = false;
  std::vector<std::string> logged;
  TDirectoryTables tables{[this](std::vector<std::string>& list, std::string& error) {
                            ++computerCalls;
                            if (computersFail) {
                              error = "RootDSE: 0051/0051 Can't contact LDAP server";
                              return false;
                            }
                            list = {"web.corp.test\tLinux", "pc1.corp.test\tWindows 10 Pro"};
                            return true;
                          },
                          [this](std::vector<std::string>& list, std::string& error) {
                            ++subnetCalls;
                            if (subnetsFail) return false;  // no text of its own
                            (void)error;
                            list = {"10.77.0.0/24"};
                            return true;
                          },
                          [this] { return now; }};
  Fixture() {
    tables.SetLog([this](const std::string& text) { logged.push_back(text); });
  }
};

TEST(DirectoryTables, AFailedDirectoryIsTriedAgainAfterTenMinutes) {
  Fixture f;
  f.tables.Update();
  ASSERT_EQ(f.logged,
            (std::vector<std::string>{"AD Err: RootDSE: 0051/0051 Can't contact LDAP server"}));
  f.now += 9 * kMinute;
  f.tables.Update();
  EXPECT_EQ(f.computerCalls, 1);
  f.computersFail = false;
  f.now += 2 * kMinute;
  f.tables.Update();
  EXPECT_EQ(f.computerCalls, 2);
  std::string os;
  EXPECT_TRUE(f.tables.GetHostInfo("WEB", os));
  EXPECT_EQ(os, "Linux");
  EXPECT_TRUE(f.tables.GetHostInfo("pc1.corp.test", os));
  EXPECT_EQ(os, "Windows 10 Pro");
  // Filled tables are read again only after 10 minutes, or when the clock went back.
  f.now += 5 * kMinute;
  f.tables.Update();
  EXPECT_EQ(f.computerCalls, 2);
  f.now -= 60 * kMinute;
  f.tables.Update();
  EXPECT_EQ(f.computerCalls, 3);
  EXPECT_EQ(f.logged.size(), 1u);
}

TEST(DirectoryTables, SubnetsOnDemandEveryFiveMinutesAndTheirErrors) {
  Fixture f;
  std::string text;
  EXPECT_TRUE(f.tables.GetSubnetsTable(text));
  EXPECT_EQ(text, "10.77.0.0/24\r\n");
  f.subnetsFail = true;
  f.now += 4 * kMinute;
  EXPECT_TRUE(f.tables.GetSubnetsTable(text));  // still the table of 4 minutes ago
  EXPECT_EQ(f.subnetCalls, 1);
  f.now += 2 * kMinute;
  EXPECT_FALSE(f.tables.GetSubnetsTable(text));
  EXPECT_EQ(text, "unknown error");

  double now = 45000;
  TDirectoryTables thrower(
      [](std::vector<std::string>&, std::string&) -> bool { throw std::runtime_error("boom"); },
      [](std::vector<std::string>&, std::string&) -> bool { throw std::runtime_error("gone"); },
      [&now] { return now; });
  std::vector<std::string> logged;
  thrower.SetLog([&](const std::string& t) { logged.push_back(t); });
  thrower.Update();
  EXPECT_EQ(logged, (std::vector<std::string>{"AD Exc: boom"}));
  EXPECT_FALSE(thrower.GetSubnetsTable(text));
  EXPECT_EQ(text, "AD Exc: gone");
}

}  // namespace
}  // namespace orvik
