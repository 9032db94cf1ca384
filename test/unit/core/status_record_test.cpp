#include "core/status_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace orvik;

TEST(AgentStatusRec, RawBytesMatchTheConfigurationProgramsLayout) {
  TAgentStatusRec rec = MakeAgentStatusRec(true);
  rec.Running = 0x01020304;
  rec.Connected = 1;
  rec.Failed = 7;
  rec.ConnectTime = 45000.5;
  unsigned char raw[sizeof rec];
  std::memcpy(raw, &rec, sizeof rec);
  ASSERT_EQ(sizeof rec, 368u);
  EXPECT_EQ(raw[0], 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 1), 11), "ZtVrAgStRec");
  EXPECT_EQ(raw[12], 0);  // Reserved0 = 0
  EXPECT_EQ(raw[16], 1);  // Reserved1 = 1, little-endian
  EXPECT_EQ(raw[20], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 21), 12), "Active Orvik");
  EXPECT_EQ(raw[21 + 12], 0);  // bytes after the characters are zero
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 102), raw[101]), "Windows");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 183), raw[182]), "8.10 (x64)");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 264), 9), "Zt-Pellor");
  EXPECT_EQ(raw[345], 1);  // Active
  EXPECT_EQ(raw[346], 0);
  EXPECT_EQ(raw[347], 0);
  EXPECT_EQ(raw[348], 0x04);
  EXPECT_EQ(raw[351], 0x01);
  EXPECT_EQ(raw[352], 1);
  EXPECT_EQ(raw[356], 7);
  double t;
  std::memcpy(&t, raw + 360, 8);
  EXPECT_EQ(t, 45000.5);
  EXPECT_EQ(ORVIK_SHORTSTR_GET(MakeAgentStatusRec(false), AgentName), "Zt Orvik");
}

TEST(AgentStatusRec, ShortStringsAreCutToTheirField) {
  TAgentStatusRec rec = MakeAgentStatusRec(true);
  ORVIK_SHORTSTR_SET(rec, Version, std::string(100, 'v'));
  EXPECT_EQ(rec.Version[0], 80);
  EXPECT_EQ(ORVIK_SHORTSTR_GET(rec, Version), std::string(80, 'v'));
  EXPECT_EQ(rec.Developer[0], MakeAgentStatusRec(true).Developer[0]);  // neighbour untouched
}

TEST(AgentStatusRec, SendStatusToConfigNeedsAKnownWindowAndFillsTheCounters) {
  SetConfigSender(nullptr);
  EXPECT_FALSE(SendStatusToConfig(259));
  int gotCode = 0;
  TAgentStatusRec got{};
  SetConfigSender([&](int code, const TAgentStatusRec& r) {
    gotCode = code;
    got = r;
    return true;
  });
  TestsRunning = 2;
  ActionsRunning = 1;
  ServiceRequestsRunning = 4;
  EXPECT_TRUE(SendStatusToConfig(257));
  EXPECT_EQ(gotCode, 257);
  EXPECT_EQ(got.Running, 7);
  EXPECT_EQ(got.Active, 1);
  // The passive agent's first counter is its open connections, counted by its connection
  // threads: sending the record leaves it as it is.
  InitAgentStatus(false);
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    AgentStatusRec().Running = 21;
  }
  EXPECT_TRUE(SendStatusToConfig(259));
  EXPECT_EQ(got.Running, 21);
  EXPECT_EQ(AgentStatusSnapshot().Running, 21);
  InitAgentStatus(true);
  TestsRunning = ActionsRunning = ServiceRequestsRunning = 0;
  SetConfigSender(nullptr);
}

TEST(InstanceIdTest, MillisecondsSinceMidnightInHex) {
  EXPECT_EQ(MakeInstanceId(0.5), "02932E00");  // 43,200,000 ms
  EXPECT_EQ(MakeInstanceId(0.0), "00000000");
}

TEST(ActivityMemo, KeepsSixLinesNewestFirstAndSharesTimeTextWithinATick) {
  TActivityMemo memo;
  std::uint64_t tick = 100;
  double tod = (13 * 3600 + 5 * 60 + 9.25) / 86400.0;
  memo.SetClock([&] { return tod; }, [&] { return tick; });
  memo.AddLogLine(std::string("one"));
  tod += 1.0 / 86400;  // a second later but within the same 10 ms tick: cached text is kept
  memo.AddLogLine(std::string("two"));
  EXPECT_EQ(memo.Text(), u"13:05:09.250  two\r\n13:05:09.250  one\r\n");
  for (int i = 3; i <= 7; ++i) {
    ++tick;
    memo.AddLogLine("line" + std::to_string(i));
  }
  std::u16string text = memo.Text();
  EXPECT_EQ(text.rfind(u"line7", 0), std::u16string::npos);  // starts with the time
  EXPECT_NE(text.find(u"line7"), std::u16string::npos);
  EXPECT_EQ(text.find(u"one"), std::u16string::npos);  // the oldest was pushed out
  EXPECT_NE(text.find(u"two"), std::u16string::npos);
  size_t lines = 0;
  for (size_t p = 0; (p = text.find(u"  ", p)) != std::u16string::npos; p += 2) ++lines;
  EXPECT_EQ(lines, 6u);
  EXPECT_LT(text.find(u"line7"), text.find(u"line3"));
}

TEST(ActivityMemo, ServiceModeKeepsNothing) {
  TActivityMemo memo;
  ServiceMode = true;
  memo.AddLogLine(std::string("x"));
  ServiceMode = false;
  EXPECT_TRUE(memo.Text().empty());
  std::u16string shown;
  EXPECT_FALSE(memo.TakeIfDirty(shown));
}

TEST(AnsiText, Windows1252HighBytesMapBothWays) {
  std::string ansi = "\x80\x9f\xe9";
  EXPECT_EQ(linkutil::AnsiToUtf16(ansi), u"\u20ac\u0178\u00e9");
  EXPECT_EQ(linkutil::Utf16ToAnsi(u"\u20ac\u0178\u00e9\u4e00"), ansi + "?");
}
