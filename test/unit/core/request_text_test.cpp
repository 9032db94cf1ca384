// Request text codecs: lines, values, hex forms, little-endian integers and reply codes.
#include "core/request_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvik {
namespace {

TEST(WqaLines, GetLineN) {
  const struct {
    std::string text;
    int n;
    bool trim;
    std::string line;
  } cases[] = {
      {"A\n\nB", 2, true, ""},
      {"A\nB", 3, true, ""},
      {"A\r\n B \r\n", 2, true, "B"},
      {"A\r\n B \r\n", 2, false, " B \r"},
      {"A\r\n B \r\n", 3, true, ""},  // the empty field after the last LF exists
      {"A\r\n B \r\n", 4, true, ""},
      {"A\nB", 0, true, ""},
      {"\t \x01\r", 1, true, ""},           // only bytes <= 32: empty
      {"\xA0x\xA0", 1, true, "\xA0x\xA0"},  // bytes above 127 are never trimmed
      {" x y ", 1, true, "x y"},
      {"cmd\nparam", 1, false, "cmd"},
      {"", 1, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLineN(c.text, c.n, c.trim), c.line) << "n=" << c.n << " trim=" << c.trim;
  }
}

TEST(WqaLines, CountAndDelete) {
  EXPECT_EQ(CountLines("a\nb"), 1);
  EXPECT_EQ(CountLines("a\nb\n"), 2);
  EXPECT_EQ(CountLines(""), 0);

  const struct {
    std::string text;
    int n;
    std::string rest;
  } cases[] = {
      {"a\nb\nc", 2, "c"},  {"a\nb\nc", 3, ""},     {"a\nb\n", 2, ""}, {"a\nb", 0, "a\nb"},
      {"a\nb", -1, "a\nb"}, {"a\nb\nc", 1, "b\nc"}, {"", 1, ""},       {"\n\n", 1, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    std::string a = c.text, b = c.text;
    DeleteFirstLines(a, c.n);
    CutFirstLines(b, c.n);
    EXPECT_EQ(a, c.rest);
    EXPECT_EQ(b, c.rest);
    if (c.n == 1) {
      std::string d = c.text;
      DeleteFirstLine(d);
      EXPECT_EQ(d, c.rest);
    }
  }
  std::string single = "no line break";
  DeleteFirstLine(single);
  EXPECT_EQ(single, "");
}

TEST(WqaLines, TextAfterLines) {
  EXPECT_EQ(TextAfterLines("a\nb\nc", 1), "b\nc");
  EXPECT_EQ(TextAfterLines("a\nb\n", 2), "");
  EXPECT_EQ(TextAfterLines("a\nb", 3), "");
  EXPECT_EQ(TextAfterLines("abc", 0), "abc");
  EXPECT_EQ(TextAfterLines("abc", -2), "abc");
  EXPECT_EQ(TextAfterLines("", 1), "");
}

TEST(WqaValues, Flags) {
  EXPECT_EQ(BoolToFlag(true), '1');
  EXPECT_EQ(BoolToFlag(false), '0');
  EXPECT_TRUE(FlagToBool("1"));
  for (const char* t : {"", "0", "1 ", "01", "true", " 1"}) EXPECT_FALSE(FlagToBool(t)) << t;
}

TEST(WqaValues, DateTimeToStamp) {
  const struct {
    double value;
    std::string stamp;
  } cases[] = {
      {0.0, "30121899000000"},
      {1.5, "31121899120000"},
      {-1.25, "29121899060000"},            // the fraction's magnitude is the time of day
      {45000.0, "15032023000000"},          // a known date
      {45351.75, "29022024180000"},         // leap day
      {36526.999999999, "02012000000000"},  // rounded to the millisecond, into the next day
      {2958465.999, "31129999235833"},
      {-693593.0, "01010001000000"},
      {2958466.0, ""},
      {-693595.0, ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToStamp(c.value), c.stamp) << c.value;
}

TEST(WqaValues, FloatToDotStr) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1.5, "1.5"},
      {0.25, "0.25"},
      {1e20, "1E20"},
      {1.5e-10, "1.5E-10"},
      {-2.0, "-2"},
      {0.0, "0"},
      {100.0, "100"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {0.1 + 0.2, "0.3"},  // fifteen significant digits
      {1.0 / 3.0, "0.333333333333333"},
      {-1234.5678, "-1234.5678"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToDotStr(c.value), c.text);
}

TEST(WqaValues, DotStrToFloat) {
  EXPECT_DOUBLE_EQ(DotStrToFloat("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(DotStrToFloat(" -2.25E3 "), -2250.0);
  EXPECT_DOUBLE_EQ(DotStrToFloat("+7"), 7.0);
  EXPECT_DOUBLE_EQ(DotStrToFloat(".5"), 0.5);
  EXPECT_DOUBLE_EQ(DotStrToFloat("1.5E-10"), 1.5e-10);
  for (const char* bad :
       {"", " ", "1,5", "abc", "1.5x", "inf", "nan", "0x10", "--1", "+-1", "1e999", "-"}) {
    EXPECT_THROW(DotStrToFloat(bad), EConvertError) << "'" << bad << "'";
  }
  for (double v : {1.5, 0.25, 1e20, 1.5e-10, -1234.5678, 3.0e-300}) {
    EXPECT_DOUBLE_EQ(DotStrToFloat(FloatToDotStr(v)), v);
  }
}

TEST(WqaHex, DoubleToHex) {
  EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
  EXPECT_EQ(DoubleToHex(0.0), "0000000000000000");
  EXPECT_EQ(DoubleToHex(-2.0), "00000000000000C0");
  for (double v :
       {0.0, -0.0, 1.0, 45000.123456789, -1e-300, 1.7976931348623157e308,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity()}) {
    double back = HexToDouble(DoubleToHex(v));
    EXPECT_EQ(DoubleToHex(back), DoubleToHex(v)) << v;  // bit for bit, sign of zero included
  }
  EXPECT_EQ(HexToDouble("000000000000f03f"), 1.0);  // either case
  EXPECT_EQ(HexToDouble("000000000000F03"), 0.0);
  EXPECT_EQ(HexToDouble("000000000000F03F0"), 0.0);
  EXPECT_EQ(HexToDouble(""), 0.0);
}

TEST(WqaHex, HexEscapeRoundTrip) {
  EXPECT_EQ(HexEscape("a b1"), "a20b31");
  EXPECT_EQ(HexUnescape("a20b31"), "a b1");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(HexUnescape(HexEscape(all)), all);
  EXPECT_EQ(HexUnescape(HexEscape(std::string("\0\xFF\0", 3))), std::string("\0\xFF\0", 3));
  EXPECT_EQ(HexUnescape("ab7"), "ab7");  // a digit as the last character is copied
  EXPECT_EQ(HexUnescape("2a"), " ");     // lower-case nibble counts 0
  EXPECT_EQ(HexNibbleValue('F'), 15);
  EXPECT_EQ(HexNibbleValue('f'), 0);
  EXPECT_EQ(HexNibbleValue('G'), 0);
}

TEST(WqaHex, WideHex) {
  EXPECT_EQ(WideToHex(u"A\u00e9"), "004100E9");
  EXPECT_EQ(WideToHex(u"\uFFFF"), "FFFF");
  EXPECT_EQ(HexToWide("004100e9"), u"A\u00e9");
  EXPECT_EQ(HexToWide("004100E"), u"A");  // an incomplete group is ignored
  EXPECT_EQ(HexToWide(""), u"");
  const std::u16string w{char16_t(0), u'x', char16_t(0xD800), char16_t(0xFFFF)};
  EXPECT_EQ(HexToWide(WideToHex(w)), w);
}

TEST(WqaIntegers, LittleEndian) {
  EXPECT_EQ(Int32ToLE(0x01020304), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(Int32ToLE(-1), std::string(4, '\xFF'));
  for (int32_t v : {0, 1, -1, 0x7FFFFFFF, std::numeric_limits<int32_t>::min(), 305419896}) {
    EXPECT_EQ(LEToInt32(Int32ToLE(v)), v);
  }
  EXPECT_EQ(LEToInt32(std::string_view("\xFF\xFF\xFF", 3)), 0);  // too short

  const std::string ff(8, '\xFF');
  EXPECT_EQ(DecodeLength(ff, 4), -1);
  EXPECT_EQ(DecodeLength(ff, 2), 65535);
  EXPECT_EQ(DecodeLength(ff, 1), 255);
  EXPECT_EQ(DecodeLength(ff, 8), -1);
  EXPECT_EQ(DecodeLength(ff, 3), 0);
  EXPECT_EQ(DecodeLength(std::string_view(ff).substr(0, 1), 2), 0);  // too short

  EXPECT_EQ(EncodeLength(std::string(70000, 'x'), 2), std::string("\x70\x11", 2));
  EXPECT_EQ(DecodeLength(EncodeLength(std::string(70000, 'x'), 2), 2), 4464);
  EXPECT_EQ(DecodeLength(EncodeLength(std::string(70000, 'x'), 4), 4), 70000);
  EXPECT_EQ(EncodeLength("abc", 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(EncodeLength("abc", 1), "\x03");
  EXPECT_EQ(EncodeLength("abc", 3), "");
}

TEST(WqaReplyCodes, CodesAndTexts) {
  const struct {
    std::string reply;
    int code;
    std::string text;
  } cases[] = {
      {"200\nOk", 200, "Ok"},
      {"250\nWhatever", 250, "Ok"},
      {"299", 299, "Ok"},
      {"300\nError text", 300, "Error"},
      {"301\n", 301, "Test Error"},
      {"302", 302, "Operation already in progress"},
      {"303", 303, "Session closed (user inactivity timeout)"},
      {"400", 400, "Warning"},
      {"500", 500, "Wrong Command"},
      {"501", 501, "Wrong Parameter"},
      {"502", 502, "Wrong Request"},
      {"600", 600, "No Rights"},
      {"601", 601, "Command is not allowed"},
      {"602", 602, "Wrong Password"},
      {"603", 603, "Error"},
      {"199", 199, "Error"},
      {"abc", 0, "Error"},
      {"", 0, "Error"},
      {"2x0", 0, "Error"},
      {"20", 20, "Error"},
      {"2000", 200, "Ok"},  // only the first three characters count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetReplyCode(c.reply), c.code) << c.reply;
    EXPECT_EQ(ReplyCodeText(c.reply), c.text) << c.reply;
  }
  EXPECT_EQ(ReplyCodeTextOf(0), "Error");
}

}  // namespace
}  // namespace orvik
