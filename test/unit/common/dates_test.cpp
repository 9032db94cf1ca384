#include "common/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace orvik {
namespace {

constexpr double kMs = 1.0 / 86400000.0;

TDateTime Dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, ms, t));
  return t;
}

// Runs each test in a fixed zone with summer time, so that local results are known.
class ZtDate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    FHadTz = old != nullptr;
    if (FHadTz) FOldTz = old;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (FHadTz) {
      setenv("TZ", FOldTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool FHadTz = false;
  std::string FOldTz;
};

TEST_F(ZtDate, EncodingRejectsImpossibleValues) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeDateTime(1899, 12, 30, 0, 0, 0, 0, t));
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(TryEncodeDateTime(2024, 2, 29, 23, 59, 59, 999, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 4, 31, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 13, 1, 0, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 1, 1, 24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeDateTime(2023, 1, 1, 0, 0, 0, 1000, t));
  EXPECT_FALSE(TryEncodeDateTime(0, 1, 1, 0, 0, 0, 0, t));

  // Before 1899-12-30 the fraction still counts forward.
  EXPECT_TRUE(TryEncodeDateTime(1899, 12, 29, 6, 0, 0, 0, t));
  EXPECT_DOUBLE_EQ(t, -1.25);
  int y, mo, d, h, mi, s, ms;
  ASSERT_TRUE(DecodeDateTime(-1.25, y, mo, d, h, mi, s, ms));
  EXPECT_EQ(y * 10000 + mo * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  ASSERT_TRUE(DecodeDateTime(Dt(2023, 9, 1, 14, 5, 7, 250), y, mo, d, h, mi, s, ms));
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20230901);
  EXPECT_EQ(h * 10000 + mi * 100 + s, 140507);
  EXPECT_EQ(ms, 250);
}

TEST_F(ZtDate, UtcToLocalUsesTheOffsetOfThatDate) {
  // Whatever today's season is, a winter date gets +1 h and a summer date +2 h.
  EXPECT_NEAR(UtcToLocal(Dt(2023, 1, 15, 12)), Dt(2023, 1, 15, 13), kMs);
  EXPECT_NEAR(UtcToLocal(Dt(2023, 7, 15, 12)), Dt(2023, 7, 15, 14), kMs);
  // Around the spring change (01:00 UTC on 2023-03-26).
  EXPECT_NEAR(UtcToLocal(Dt(2023, 3, 26, 0, 59)), Dt(2023, 3, 26, 1, 59), kMs);
  EXPECT_NEAR(UtcToLocal(Dt(2023, 3, 26, 1, 0)), Dt(2023, 3, 26, 3, 0), kMs);
  // Milliseconds survive.
  EXPECT_NEAR(UtcToLocal(Dt(2023, 1, 15, 12, 0, 0, 250)), Dt(2023, 1, 15, 13, 0, 0, 250), kMs / 10);

  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_NEAR(UtcToLocal(Dt(2023, 7, 15, 12)), Dt(2023, 7, 15, 12), kMs);
}

TEST_F(ZtDate, Rfc822Dates) {
  const TDateTime expected = Dt(2023, 9, 1, 14, 5);  // 12:05 UTC in Berlin summer time
  const char* same[] = {
      "Fri, 1 Sep 2023 14:05:00 +0200",
      "1 Sep 2023 12:05:00 GMT",
      "Fri, 01-Sep-2023 08:05:00 EDT (EDT)",
      "Fri,  1 Sep 2023 07:05:00 -0500",
      "1 sep 23 12:05:00 UT",
      "Fri, 1 Sep 2023 5:05:00 PDT",
      "1 Sep 2023 12:05:00 0000",
  };
  for (const char* text : same) EXPECT_NEAR(ParseRfc822Date(text), expected, kMs) << text;

  const char* unreadable[] = {
      "",
      "1 Sep 2023 14:05 GMT",       // no seconds
      "1 Sep 2023 14:05:00",        // no zone
      "1 Sep 2023 14:05:00 gmt",    // zones are case-sensitive
      "1   Sep 2023 14:05:00 GMT",  // three blanks leave an empty field
      "31 Sep 2023 14:05:00 GMT",
      "1 Sept 2023 14:05:00 GMT",
      "1 Sep 2023 24:05:00 GMT",
      "1 Sep 2023 14:05:00 JST",  // a zone name without a known offset
      "Fri, Sep 2023",
  };
  for (const char* text : unreadable) EXPECT_EQ(ParseRfc822Date(text), 0) << text;
}

TEST_F(ZtDate, IsoDates) {
  const TDateTime expected = Dt(2023, 9, 1, 14, 5);
  const char* same[] = {
      "2023-09-01T12:05:00Z",     "2023-09-01T14:05:00+02:00",
      "2023-09-01T12:05:00",      "2023-09-01T07:05:00-05:00",
      "2023-09-01T12:05:00.250Z",  // milliseconds are dropped when a zone follows
  };
  for (const char* text : same) EXPECT_NEAR(ParseIsoDate(text), expected, kMs) << text;

  EXPECT_NEAR(ParseIsoDate("2023-09-01T12:05:00.250"), Dt(2023, 9, 1, 14, 5, 0, 250), kMs / 10);
  EXPECT_NEAR(ParseIsoDate("2023-09-01"), Dt(2023, 9, 1, 2), kMs);
  EXPECT_NEAR(ParseIsoDate("2023-01-01+01:00"), Dt(2023, 1, 1, 0), kMs);

  const char* unreadable[] = {"",
                              "2023-09-01T12:05:00.1234567",
                              "2023-09-01T12:05",
                              "2023-13-01T12:05:00Z",
                              "20230901T120500Z",
                              "2023-09-01T12:05:00.xZ",
                              "2023-09-01T12:05:00+0x:00"};
  for (const char* text : unreadable) EXPECT_EQ(ParseIsoDate(text), 0) << text;
}

TEST_F(ZtDate, ListDates) {
  EXPECT_NEAR(ParseListDate("09/01/23 02:05PM", "MDY"), Dt(2023, 9, 1, 14, 5), kMs);
  EXPECT_NEAR(ParseListDate("09/01/23 02:05PM", "DMY"), Dt(2023, 1, 9, 14, 5), kMs);
  EXPECT_NEAR(ParseListDate("2023-09-01 14:05", "YMD"), Dt(2023, 9, 1, 14, 5), kMs);
  EXPECT_NEAR(ParseListDate("2023-01-09 14:05", "YDM"), Dt(2023, 9, 1, 14, 5), kMs);
  EXPECT_NEAR(ParseListDate("09-01-75 01:00", "MDY"), Dt(1975, 9, 1, 1), kMs);
  // Noon and midnight on the 12-hour clock.
  EXPECT_NEAR(ParseListDate("09/01/23 12:30PM", "MDY"), Dt(2023, 9, 1, 12, 30), kMs);
  EXPECT_NEAR(ParseListDate("09/01/23 12:30AM", "MDY"), Dt(2023, 9, 1, 0, 30), kMs);
  EXPECT_EQ(ParseListDate("09/01/23 13:05PM", "MDY"), 0);
  EXPECT_EQ(ParseListDate("09/01/23 02:05PM", "XYZ"), 0);
  EXPECT_EQ(ParseListDate("09/01/23", "MDY"), 0);

  EXPECT_NEAR(ParseListDate("Sep 01 2021", "MDY"), Dt(2021, 9, 1), kMs);
  EXPECT_NEAR(ParseListDate("20230901140500", "MDY"), Dt(2023, 9, 1, 14, 5), kMs);
  EXPECT_EQ(ParseListDate("2023090114050", "MDY"), 0);
  EXPECT_EQ(ParseListDate("Sep xx 2021", "MDY"), 0);

  // Without a year: this year, or last year when that would lie ahead.
  TDateTime now = NowLocal();
  int y, mo, d, h, mi, s, ms;
  ASSERT_TRUE(DecodeDateTime(now, y, mo, d, h, mi, s, ms));
  TDateTime t = ParseListDate("Jan 01 00:00", "MDY");
  EXPECT_NEAR(t, Dt(y, 1, 1), kMs);
  t = ParseListDate("Dec 31 23:59", "MDY");
  bool lastMinuteOfYear = mo == 12 && d == 31 && h == 23 && mi == 59;
  if (!lastMinuteOfYear) {
    EXPECT_NEAR(t, Dt(y - 1, 12, 31, 23, 59), kMs);
  }
}

TEST_F(ZtDate, SmallConversions) {
  EXPECT_EQ(MonthFromName("sep"), 9);
  EXPECT_EQ(MonthFromName("JAN"), 1);
  EXPECT_EQ(MonthFromName("Sept"), -1);
  EXPECT_EQ(MonthFromName(""), -1);

  EXPECT_EQ(DateToDayMonYear(Dt(2023, 9, 1, 23, 59)), "1-Sep-2023");
  EXPECT_EQ(DateToDayMonYear(Dt(1999, 12, 31)), "31-Dec-1999");

  EXPECT_EQ(DateTimeToSeconds(1 + (3661.9 / 86400.0)), 90061);
  EXPECT_EQ(DateTimeToSeconds(0), 0);
  EXPECT_EQ(DateTimeToSeconds(1e9), 2147483647);
}

}  // namespace
}  // namespace orvik
