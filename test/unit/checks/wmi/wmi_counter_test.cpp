#include <gtest/gtest.h>

#include "checks/wmi/wmi_engines.h"
#include "wmi_test_util.h"

namespace orvik {
namespace {

using test::TWmiFixtureScope;

// A host "ctr" whose class Counter holds one instance per value.
TWmiFixtureScope Rows(const std::string& valuesJson) {
  return TWmiFixtureScope::Text(
      R"({"hosts":{"ctr":{"namespaces":{
        "root\\cimv2":{"classes":{
          "Win32_OperatingSystem":{"instances":[{"CodeSet":"1251"}]},
          "Counter":{"instances":[)" +
      valuesJson + R"(]}}},
        "root\\wmi":{"classes":{"Counter":{"instances":[{"V":1}]}}}}}}})");
}

struct TOutcome {
  int32_t result = -9;
  uint8_t status = 0;
  std::string reply;
  double previous = 0;
  TDateTime previousTime = 0;
  int32_t codePage = 0;
};

TOutcome RunCounter(uint8_t sumMode, int32_t compareMode, const std::string& limit,
             double previous = 0, TDateTime previousTime = 0, int32_t codePage = 1252,
             const std::string& ns = "root\\cimv2", const std::string& property = "V",
             std::function<TDateTime()> now = {}) {
  TWmiCounterRun run;
  run.FNow = std::move(now);
  run.FHost = "ctr";
  run.FNameSpace = ns;
  run.FQuery = "select * from Counter";
  run.FProperty = property;
  run.FSumMode = sumMode;
  run.FCompareMode = compareMode;
  run.FCompareValue = limit;
  TOutcome o;
  o.previous = previous;
  o.previousTime = previousTime;
  o.codePage = codePage;
  o.result = RunWmiCounterTest(run, o.codePage, o.previous, o.previousTime, o.status, o.reply);
  return o;
}

TEST(WmiCounter, CompareModesOnANumberAgainstThePreviousRun) {
  auto scope = Rows(R"({"V":50})");
  const TDateTime tenSecondsAgo = NowLocal() - 10.0 / 86400;
  struct {
    int32_t mode;
    const char* limit;
    uint8_t status;
    const char* reply;
  } cases[] = {
      {0, "50", 7, "50"},     {0, "51", 8, "50"},       {1, "49", 8, "50"},
      {1, "50", 7, "50"},     {2, "50.4", 8, "50"},     {2, "51", 7, "50"},
      {3, "49.5", 7, "50"},   {3, "50.5", 7, "50"},     {3, "51", 8, "50"},
      {6, "11", 7, "10"},     {6, "10", 8, "10"},       {7, "0", 7, "-10"},
      {8, "10", 8, "10"},     {9, "20", 8, "25.00 %"},  {10, "0", 7, "-25.00 %"},
      {11, "30", 7, "25.00 %"}, {12, "2", 7, "1.00"},   {13, "0", 7, "-1.00"},
      {14, "1", 8, "1.00"},   {15, "1", 8, "50"},
  };
  // The run's clock stands exactly ten seconds after the previous run, however long the test
  // itself takes: the rate modes give a change of 10 over 10 s, 1.00 per second, and the limit
  // equal to it is a limit reached.
  const auto tenSecondsLater = [tenSecondsAgo] { return tenSecondsAgo + 10.0 / 86400; };
  for (const auto& c : cases) {
    TOutcome o = RunCounter(0, c.mode, c.limit, 40, tenSecondsAgo, 1252, "root\\cimv2", "V",
                            tenSecondsLater);
    EXPECT_EQ(o.result, 1) << c.mode << " " << c.limit;
    EXPECT_EQ(o.status, c.status) << c.mode << " " << c.limit;
    EXPECT_EQ(o.reply, c.reply) << c.mode << " " << c.limit;
    // Each-row mode leaves the previous value and time to the server.
    EXPECT_EQ(o.previous, 40);
    EXPECT_EQ(o.previousTime, tenSecondsAgo);
  }
}

TEST(WmiCounter, ChangeModesWithoutAUsablePreviousRun) {
  auto scope = Rows(R"({"V":50},{"V":60})");
  struct {
    int32_t mode;
    double previous;
    TDateTime previousTime;
  } cases[] = {
      {6, 40, 0},                  // no previous time
      {6, 40, NowLocal() + 1},     // a previous time in the future
      {9, 0, NowLocal() - 0.001},  // a percentage of 0
  };
  for (const auto& c : cases) {
    TOutcome o = RunCounter(0, c.mode, "0", c.previous, c.previousTime);
    EXPECT_EQ(o.status, 7) << c.mode;
    EXPECT_EQ(o.reply, "") << c.mode;
  }
  // In the row-count mode the new count and time are kept all the same.
  TDateTime before = NowLocal();
  TOutcome o = RunCounter(3, 6, "100", 0, 0);
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.reply, "");
  EXPECT_EQ(o.previous, 2);
  EXPECT_GE(o.previousTime, before);
}

TEST(WmiCounter, TextValuesAndNumbersHeldAsText) {
  {
    auto scope = Rows(R"({"V":"abc"})");
    struct {
      int32_t mode;
      const char* limit;
      uint8_t status;
    } cases[] = {{0, "abb", 7}, {1, "abb", 8}, {2, "abc", 8}, {3, "abc", 7},
                 {4, "b", 8},   {4, "x", 7},   {5, "b", 7},   {5, "B", 8}, {6, "1", 8}};
    for (const auto& c : cases) {
      TOutcome o = RunCounter(0, c.mode, c.limit);
      EXPECT_EQ(o.status, c.status) << c.mode << " " << c.limit;
      EXPECT_EQ(o.reply, "abc");
    }
  }
  {
    // A 64-bit counter arrives as text: compared as a number under mode 0 ("9" < "10" as
    // texts), as text under mode 3.
    auto scope = Rows(R"({"V":"10"})");
    EXPECT_EQ(RunCounter(0, 0, "9").status, 7);
    EXPECT_EQ(RunCounter(0, 3, "10.0").status, 8);
    EXPECT_EQ(RunCounter(0, 3, "10").status, 7);
  }
}

TEST(WmiCounter, SumModes) {
  struct {
    const char* rows;
    uint8_t sumMode;
    int32_t compareMode;
    const char* limit;
    uint8_t status;
    const char* reply;
    double previous;
  } cases[] = {
      {R"({"V":10},{"V":20},{"V":null})", 1, 0, "20", 8, "15.00", 15},
      {R"({"V":10},{"V":20},{"V":"x"})", 2, 0, "20", 7, "30.00", 30},
      {R"({"V":57},{"V":58})", 1, 0, "0", 7, "58", 57.5},  // 57.5 rounds to the even 58
      {R"({"V":56},{"V":57})", 1, 0, "0", 7, "56", 56.5},  // 56.5 rounds to the even 56
      {R"({"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1},{"V":1})",
       3, 1, "10", 8, "12", 12},
  };
  for (const auto& c : cases) {
    auto scope = Rows(c.rows);
    TDateTime before = NowLocal();
    TOutcome o = RunCounter(c.sumMode, c.compareMode, c.limit);
    EXPECT_EQ(o.result, 1) << c.rows;
    EXPECT_EQ(o.status, c.status) << c.rows;
    EXPECT_EQ(o.reply, c.reply) << c.rows;
    EXPECT_DOUBLE_EQ(o.previous, c.previous) << c.rows;
    EXPECT_GE(o.previousTime, before) << c.rows;
  }
}

TEST(WmiCounter, EachRowModeStopsAtTheFirstBadRow) {
  auto scope = Rows(R"({"V":50},{"V":150},{"V":70})");
  TOutcome o = RunCounter(0, 1, "100");
  EXPECT_EQ(o.status, 8);
  EXPECT_EQ(o.reply, "150");
}

TEST(WmiCounter, Failures) {
  struct {
    const char* rows;
    uint8_t sumMode;
    const char* limit;
    const char* property;
    int32_t result;
    const char* reply;
  } cases[] = {
      {R"({"V":1})", 1, "abc", "V", -1, "Invalid compare value"},
      {R"({"V":null},{"V":"x"})", 1, "1", "V", 1, "result set does not contain numbers"},
      {R"({"V":1})", 4, "1", "V", 1, "Invalid sum mode"},
      {R"({"V":1})", 0, "1", "Missing", 1, "Not found"},
      {R"({"V":null})", 0, "1", "V", 1, ""},
      {"", 0, "1", "V", 0, ""},
      {R"({"V":5})", 0, "x", "V", 1, "'x' is not a valid floating point value"},
  };
  for (const auto& c : cases) {
    auto scope = Rows(c.rows);
    TOutcome o = RunCounter(c.sumMode, 0, c.limit, 0, 0, 1252, "root\\cimv2", c.property);
    EXPECT_EQ(o.status, 3) << c.reply;
    EXPECT_EQ(o.result, c.result) << c.reply;
    EXPECT_EQ(o.reply, c.reply);
  }
  SetRemoteWmiBackend(nullptr);
  TOutcome o = RunCounter(0, 0, "1");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.reply, "Remote WMI is not available on this platform");
}

TEST(WmiCounter, CodePageIsReadOnlyInTheDefaultNamespace) {
  auto scope = Rows(R"({"V":1})");
  EXPECT_EQ(RunCounter(0, 0, "1", 0, 0, 0).codePage, 1251);
  EXPECT_EQ(RunCounter(0, 0, "1", 0, 0, 0, "ROOT\\CIMV2").codePage, 1251);
  EXPECT_EQ(RunCounter(0, 0, "1", 0, 0, 0, "root\\wmi").codePage, 0);
  EXPECT_EQ(RunCounter(0, 0, "1", 0, 0, 1250).codePage, 1250);
}

TEST(WmiCounter, LongRepliesAreCut) {
  auto scope = Rows(R"({"V":")" + std::string(40000, 'a') + R"("})");
  TOutcome o = RunCounter(0, 5, "zzz");
  EXPECT_EQ(o.reply.size(), kWmiReplyLimit);
  EXPECT_EQ(o.status, 8);
}

TEST(WmiCounter, IsInt64Text) {
  for (const char* yes : {"0", "-5", "+7", "9223372036854775807"}) EXPECT_TRUE(IsInt64Text(yes));
  for (const char* no : {"", " 1", "1.5", "9223372036854775808", "1e3", "abc"}) {
    EXPECT_FALSE(IsInt64Text(no)) << no;
  }
}

}  // namespace
}  // namespace orvik
