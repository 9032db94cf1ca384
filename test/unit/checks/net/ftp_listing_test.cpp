// FTP listing lines, URL suffixes and macros, and the rule by which a folder scan keeps one
// entry.
#include <gtest/gtest.h>

#include <string>

#include "checks/net/ftp_files.h"
#include "common/dates.h"

namespace orvik {
namespace {

TEST(FtpListLine, UnixAndDosForms) {
  struct Case {
    const char* Line;
    bool Parses;
    const char* Name;
    bool IsDir;
    int64_t Size;
    const char* Time;
  } const cases[] = {
      {"-rw-r--r--    1 0        0             300 Jun 07  2022 mid.log", true, "mid.log", false,
       300, "Jun 07 2022"},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jan  1 12:05 sub dir", true, "sub dir", true,
       4096, "Jan 1 12:05"},
      // No group column, and a name that begins with blanks after the time.
      {"-rw-r--r-- 1 owner 5000000000 Dec 31 2020 big.iso\r", true, "big.iso", false, 5000000000LL,
       "Dec 31 2020"},
      {"lrwxrwxrwx 1 0 0 7 Mar 04 05:06 link -> target", true, "link", false, 7, "Mar 04 05:06"},
      // A number-like owner must not be taken for the size.
      {"-rw-r--r-- 1 1000 1000 42 Feb 29 2024 2024 report.txt", true, "2024 report.txt", false, 42,
       "Feb 29 2024"},
      {"01-05-21  12:34PM       <DIR>          folder", true, "folder", true, 0,
       "01-05-21 12:34PM"},
      {"2021-01-05  09:10              1234 file name.txt", true, "file name.txt", false, 1234,
       "2021-01-05 09:10"},
      {"01/05/2021 09:10 PM 77 x.bin", true, "x.bin", false, 77, "01/05/2021 09:10PM"},
      {"total 12", false, "", false, 0, ""},
      {"", false, "", false, 0, ""},
      {"crw-rw-rw- 1 0 0 1, 3 Jan 01 2020 null", false, "", false, 0, ""},
      {"-rw-r--r-- 1 0 0 12 Foo 01 2020 bad-month", false, "", false, 0, ""},
      {"-rw-r--r-- 1 0 0 12 Jan 01 2020", false, "", false, 0, ""},
      {"01-05-21 12:34PM <DIR>", false, "", false, 0, ""},
      {"-rw-r--r-- 1 0 0 99999999999999999999 Jan 01 2020 huge", false, "", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    TFtpListEntry e;
    ASSERT_EQ(ParseFtpListLine(c.Line, e), c.Parses);
    if (!c.Parses) continue;
    EXPECT_EQ(e.Name, c.Name);
    EXPECT_EQ(e.IsDir, c.IsDir);
    EXPECT_EQ(e.Size, c.Size);
    EXPECT_EQ(e.TimeText, c.Time);
  }
}

TEST(FtpUrlParts, DateOrderSuffixAndMacros) {
  struct Case {
    const char* Url;
    const char* Rest;
    const char* Order;
  } const orders[] = {
      {"ftp://h/x [DMY]", "ftp://h/x", "DMY"},
      {"ftp://h/x   [YDM]", "ftp://h/x", "YDM"},
      {"ftp://h/x [dmy]", "ftp://h/x [dmy]", "MDY"},
      {"ftp://h/x", "ftp://h/x", "MDY"},
  };
  for (const auto& c : orders) {
    TFTPTestClass t;
    std::string url = c.Url;
    t.TakeDateFormat(url);
    EXPECT_EQ(url, c.Rest);
    EXPECT_EQ(t.DateFormat, c.Order);
  }
  struct Macro {
    const char* Path;
    const char* Rest;
    TFtpScanMode Mode;
  } const macros[] = {
      {"logs/%NewestFile%", "logs/", fsmNewestFile},
      // The list order decides, and the path is cut at that macro only.
      {"logs/%largestfile%/%newestfile%", "logs/%largestfile%/", fsmNewestFile},
      {"%oldestfolder%tail", "", fsmOldestFolder},
      {"a/%smallestfile%", "a/", fsmSmallestFile},
      {"a/file.txt", "a/file.txt", fsmSpecific},
  };
  for (const auto& m : macros) {
    TFTPTestClass t;
    std::string path = m.Path;
    t.TakeMacro(path);
    EXPECT_EQ(path, m.Rest) << m.Path;
    EXPECT_EQ(t.scanmode, m.Mode) << m.Path;
  }
}

TEST(FtpScanRule, KeepsTheBestEntryOfItsKind) {
  const TDateTime early = 44000, late = 45000;
  struct Entry {
    const char* Name;
    int Type;
    int64_t Size;
    TDateTime Time;
  } const entries[] = {
      {".", 1, 0, late * 2},  {"..", 1, 0, late * 2},  {"dirA", 1, 0, early},
      {"first", 0, 50, late}, {"second", 0, 50, late}, {"small", 0, 5, early},
      {"dirB", 1, 0, late},   {"dev", 2, 1, late * 2}, {"oldest", 0, 60, early - 1},
  };
  struct Case {
    TFtpScanMode Mode;
    const char* Winner;
  } const cases[] = {
      {fsmNewestFile, "second"},  // equal times: the later entry wins
      {fsmOldestFile, "oldest"}, {fsmLargestFile, "oldest"}, {fsmSmallestFile, "small"},
      {fsmNewestFolder, "dirB"}, {fsmOldestFolder, "dirA"},
  };
  for (const auto& c : cases) {
    TFTPTestClass t;
    t.scanmode = c.Mode;
    for (const auto& e : entries) t.Offer(e.Name, e.Type, e.Size, e.Time);
    EXPECT_TRUE(t.foundflag);
    EXPECT_EQ(t.FileRec.Name, c.Winner) << int(c.Mode);
  }
  // Equal largest sizes: the first listed stays.
  TFTPTestClass t;
  t.scanmode = fsmLargestFile;
  t.Offer("one", 0, 9, early);
  t.Offer("two", 0, 9, late);
  EXPECT_EQ(t.FileRec.Name, "one");
}

TEST(FtpScanRule, NumericListingDatesFollowTheOrder) {
  // 04-05-21: April 5 read month first, May 4 read day first.
  const char* lines[] = {"04-05-21  10:00AM  10 a.txt", "04-20-21  10:00AM  10 b.txt"};
  TFTPTestClass mdy;
  mdy.scanmode = fsmNewestFile;
  for (const char* l : lines) mdy.OfferListLine(l);
  EXPECT_EQ(mdy.FileRec.Name, "b.txt");

  TFTPTestClass dmy;
  std::string url = "ftp://h/%newestfile% [DMY]";
  dmy.TakeDateFormat(url);
  dmy.scanmode = fsmNewestFile;
  dmy.OfferListLine("04-05-21  10:00AM  10 a.txt");
  dmy.OfferListLine("03-05-21  10:00AM  10 b.txt");
  EXPECT_EQ(dmy.FileRec.Name, "a.txt");
  int y, m, d, h, n, s, ms;
  ASSERT_TRUE(DecodeDateTime(dmy.FileRec.Time, y, m, d, h, n, s, ms));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20210504);
}

}  // namespace
}  // namespace orvik
