// Encodings of the text library: hex and radix digits, escapes, base64, code pages, tag values
// and the stored-string scrambler.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "common/text.h"

namespace orvik {
namespace {

std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

TEST(ZtStrHex, DigitsAndBytes) {
  const struct {
    char ch;
    int value;
  } digits[] = {{'0', 0},  {'9', 9}, {'f', 15},   {'F', 15}, {'z', 35},
                {'Z', 35}, {'-', 0}, {'\xFF', 0}, {'@', 0},  {'[', 0}};
  for (const auto& d : digits) {
    EXPECT_EQ(HexDigitValue(d.ch), d.value) << d.ch;
    EXPECT_EQ(HexDigitValue(static_cast<char16_t>(static_cast<unsigned char>(d.ch))), d.value);
  }
  EXPECT_EQ(HexDigitValue(u'\uFF21'), 0);  // a full-width letter is no digit

  EXPECT_EQ(ByteToHex(0xAB), "AB");
  EXPECT_EQ(ByteToHex(0x05), "05");
  char16_t wide[2];
  ByteToHexChars(0x7E, wide);
  EXPECT_EQ(std::u16string(wide, 2), u"7E");
  EXPECT_EQ(BytesToHex(std::string("\x00\x10\xFF", 3)), "0010FF");
  EXPECT_EQ(BytesToHex(""), "");
}

TEST(ZtStrHex, IntToBase) {
  const struct {
    int64_t value;
    int radix;
    std::string text;
  } cases[] = {
      {255, 16, "FF"},
      {-5, 2, "-101"},
      {0, 8, "0"},
      {35, 36, "Z"},
      {INT64_MIN, 16, "-8000000000000000"},
      {INT64_MAX, 2, std::string(63, '1')},
      {10, 1, ""},
      {10, 37, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToBase(c.value, c.radix), c.text) << c.value;
}

TEST(ZtStrHex, ParseBinaryLiteral) {
  int64_t v = -1;
  EXPECT_TRUE(ParseBinaryLiteral(u"101B", v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(ParseBinaryLiteral(u"1B", v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ParseBinaryLiteral(u"0B", v));
  EXPECT_EQ(v, 0);
  const std::u16string max64(64, u'1');
  EXPECT_TRUE(ParseBinaryLiteral(u"000" + max64 + u"B", v));  // leading zeros do not count
  EXPECT_EQ(v, -1);
  for (const std::u16string& bad :
       {std::u16string(u"B"), std::u16string(u"101b"), std::u16string(u"102B"), std::u16string(),
        std::u16string(u"10"), std::u16string(u" 1B"), u"1" + max64 + u"B"}) {
    EXPECT_FALSE(ParseBinaryLiteral(bad, v));
  }
}

TEST(ZtStrHex, IsNumberText) {
  EXPECT_TRUE(IsNumberText("1-2e"));
  EXPECT_TRUE(IsNumberText("+1,5E3"));
  EXPECT_FALSE(IsNumberText(""));
  EXPECT_FALSE(IsNumberText("1 2"));
  EXPECT_FALSE(IsNumberText("0x1"));
}

TEST(ZtStrHex, StrToIntStrict) {
  struct Case {
    const char* text;
    bool ok32;
    int32_t v32;
    bool ok64;
    int64_t v64;
  };
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"-17", true, -17, true, -17},
      {"+17", true, 17, true, 17},
      {"2147483647", true, INT32_MAX, true, INT32_MAX},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483648", true, INT32_MIN, true, -2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {"$41f", true, 0x41F, true, 0x41F},
      {"0X41F", true, 0x41F, true, 0x41F},
      {"$FFFFFFFF", true, -1, true, 0xFFFFFFFFLL},
      {"$80000000", true, INT32_MIN, true, 0x80000000LL},
      {"-$1", true, -1, true, -1},
      {"-$80000000", true, INT32_MIN, true, -0x80000000LL},
      {"-$80000001", false, 0, true, -0x80000001LL},
      {"$100000000", false, 0, true, 0x100000000LL},
      {"$FFFFFFFFFFFFFFFF", false, 0, true, -1},
      {"9223372036854775808", false, 0, false, 0},
      {"$10000000000000000", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"$", false, 0, false, 0},
      {"0x", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"+-1", false, 0, false, 0},
      {"$-1", false, 0, false, 0},
      {"12a", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t v32 = 12345;
    int64_t v64 = 12345;
    EXPECT_EQ(StrToIntStrict(c.text, v32), c.ok32);
    EXPECT_EQ(v32, c.ok32 ? c.v32 : 12345);
    EXPECT_EQ(StrToIntStrict(c.text, v64), c.ok64);
    EXPECT_EQ(v64, c.ok64 ? c.v64 : 12345);
  }
}

TEST(ZtStrEscapes, Url) {
  const struct {
    std::string in, out;
  } decode[] = {
      {"a%20b%2", "a b%2"}, {"%41%4a", "AJ"}, {"a+b", "a+b"}, {"%", "%"},
      {"%zz", "%zz"},       {"%%41", "%A"},   {"%0", "%0"},   {"%FF%00", std::string("\xFF\0", 2)},
  };
  for (const auto& c : decode) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;

  EXPECT_EQ(UrlEncode("a b/c:d", false), "a%20b%2Fc:d");
  EXPECT_EQ(UrlEncode("abc123", false), "abc123");
  EXPECT_EQ(UrlEncode("\xE9~", false), "%E9~");
  EXPECT_EQ(UrlEncode("ab", true), "%61%62");
  EXPECT_EQ(UrlEncode("", true), "");
  EXPECT_EQ(UrlDecode(UrlEncode(AllBytes(), false)), AllBytes());
  EXPECT_EQ(UrlDecode(UrlEncode(AllBytes(), true)), AllBytes());
}

TEST(ZtStrEscapes, LineBreaks) {
  EXPECT_EQ(EscapeCRLF("a\r\n"), "a%0D%0A");
  EXPECT_EQ(EscapeCRLF("100%"), "100%");
  EXPECT_EQ(UnescapeCRLF("%0D%0d"), "\r%0d");
  EXPECT_EQ(UnescapeCRLF("%0A%0"), "\n%0");
  EXPECT_EQ(UnescapeCRLF("%%0A"), "%\n");
  EXPECT_EQ(UnescapeCRLF("plain"), "plain");
  const std::string tricky = std::string("x\r\ny\n\r%0\0z", 11);
  EXPECT_EQ(UnescapeCRLF(EscapeCRLF(tricky)), tricky);
  // Appending keeps what the buffer held; the announced size is the escaped length.
  std::string out = "head\n";
  AppendEscapedCRLF(out, tricky);
  EXPECT_EQ(out, "head\n" + EscapeCRLF(tricky));
  EXPECT_EQ(EscapedCRLFSize(tricky), EscapeCRLF(tricky).size());
  EXPECT_EQ(EscapeCRLF("\n\nab\r"), "%0A%0Aab%0D");
}

TEST(ZtStrEscapes, Base64) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8=\r\n", "Hello"},
      {"S G V s b G 8 =", "Hello"},
      {"////", "\xFF\xFF\xFF"},
      {"SGVsbA==", "Hell"},
      {"SGVsbG8", "Hel"},           // the incomplete last group is dropped
      {"SGVsbG8=SGk=", "HelloHi"},  // decoding goes on after a padded group
      {"", ""},
      {"!!!", ""},
      // the pad checks run in order: a pad in the third place sets the count after the first
      {"====", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodeText(c.in), c.out) << c.in;
}

TEST(ZtStrCodePages, WideToCodePage) {
  const struct {
    std::u16string in;
    uint16_t cp;
    std::string out;
  } cases[] = {
      {u"abc", kCpAcp, "abc"},
      {u"\u00e9\u20ac\u0160", 1252, "\xE9\x80\x8A"},
      {u"\u00e9", kCpOemCp, "\x82"},
      {u"\u0394x", 1252, "?x"},    // a character the code page lacks
      {u"e\u0301", 1252, "\xE9"},  // composed where the code page has the letter
      {u"\u0101", 1252, "?"},      // a letter the code page lacks
      {u"a\u0304b", 1252, "ab"},   // a mark without a composed form is dropped
      {u"\u0301x", 1252, "x"},     // a mark without a base is dropped
      {u"\U0001F600", 1252, "?"},  // a pair becomes one default character
      {u"\u0416", 1251, "\xC6"},
      {u"\u0081", 1252, "\x81"},  // unassigned 1252 bytes keep their C1 values
      {u"\u00e9", kCpUtf8, "\xC3\xA9"},
      {u"", 1252, ""},
      {u"abc", 65535, ""},  // an unknown code page fails
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideToCodePage(c.in, c.cp), c.out) << "cp " << c.cp;
  }
  const std::u16string lone{u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(WideToCodePage(lone, 1252), "a?b");
}

TEST(ZtStrCodePages, AnsiRoundTrip) {
  // Every byte of Windows-1252 survives the trip through UTF-16, the five unassigned included.
  EXPECT_EQ(WideToAnsi(AnsiToWide(AllBytes())), AllBytes());
  EXPECT_EQ(AnsiToWide("\x80\xE9"), u"\u20ac\u00e9");
  EXPECT_EQ(AnsiToWide(""), u"");
}

TEST(ZtStrCodePages, Utf8) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xC3", u"\uFFFD"},  // cut short
      {"\xC3x", u"\uFFFDx"},
      {"\xE2\x82x", u"\uFFFDx"},  // a maximal malformed prefix is one replacement
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                       // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},             // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},   // beyond U+10FFFF
      {std::string("a\0", 2), std::u16string(u"a\0", 2)},  // a final zero stays
      {"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;

  EXPECT_EQ(Utf8ToCodePage("\xC3\xA9t\xC3\xA9", kCpAcp), "\xE9t\xE9");
  EXPECT_EQ(Utf8ToCodePage("\xCE\x94", 1252), "?");
  const std::u16string sample = u"A\u00e9\u20ac\U0001F600\uFFFF";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(sample)), sample);
  const std::u16string lone{u'a', char16_t(0xDC00)};
  EXPECT_EQ(WideToUtf8(lone), "a\xEF\xBF\xBD");
}

TEST(ZtStrCodePages, Utf7) {
  EXPECT_EQ(Utf7ToWide("Hi Mom -+Jjo--!"), u"Hi Mom -\u263a-!");
  EXPECT_EQ(Utf7ToWide("+AOk-t+AOk-"), u"\u00e9t\u00e9");
  EXPECT_EQ(Utf7ToWide("A+ImIDkQ."), u"A\u2262\u0391.");
  EXPECT_EQ(Utf7ToWide("1 +- 1"), u"1 + 1");
  EXPECT_EQ(Utf7ToWide(""), u"");
  EXPECT_EQ(Utf7ToCodePage("+AOk-t+AOk-", kCpAcp), "\xE9t\xE9");
  // Malformed input gives replacement characters, never a read past the end.
  const std::u16string bad = Utf7ToWide("a+\xFF");
  EXPECT_EQ(bad.substr(0, 1), u"a");
}

TEST(ZtStrCodePages, OemAndKoi8) {
  const std::string all = AllBytes();
  const std::string ansi = OemToAnsi(all);
  ASSERT_EQ(ansi.size(), all.size());
  EXPECT_EQ(ansi.substr(0, 128), all.substr(0, 128));
  EXPECT_EQ(OemToAnsi("\x82\x81\xE1\xC4"), "\xE9\xFC\xDF?");  // e-acute, u-umlaut, sharp s, box
  EXPECT_EQ(OemToAnsi(""), "");

  EXPECT_EQ(Koi8ToWin1251("abc"), "abc");
  EXPECT_EQ(Koi8ToWin1251("\xC1\xE1\x9A\xBF\xFF"), "\xE0\xC0\xDA\xB9\xDA");
  EXPECT_EQ(Koi8ToWin1251(all).size(), all.size());
}

TEST(ZtStrTags, GetTagValue) {
  EXPECT_EQ(GetTagValue(u"<A>x</a>", u"a"), u"x");
  EXPECT_EQ(GetTagValue(u"</a><a>x", u"a"), u"");
  EXPECT_EQ(GetTagValue(u"<a>x", u"a"), u"");
  EXPECT_EQ(GetTagValue(u"pre<Name>\u00c9t\u00e9</NAME>post<name>2</name>", u"name"),
            u"\u00c9t\u00e9");
  EXPECT_EQ(GetTagValue(u"<a></a>", u"A"), u"");
  EXPECT_EQ(GetTagValue(u"<ab>x</ab>", u"a"), u"");
}

TEST(ZtStrTags, CutTagValue) {
  const struct {
    std::string text, name, value, rest;
  } cases[] = {
      {"p</b>q<b>v</b>r", "b", "v", "pqr"},
      {"<B>1</b><b>2</b>", "b", "1", "<b>2</b>"},
      {"no tags", "b", "", "no tags"},
      {"<b>open", "b", "", "<b>open"},
      {"</b></b><b>v</b>x", "b", "v", "x"},  // stray closing tags before the element go
      {"</b></b>", "b", "", "</b></b>"},     // no opening tag: nothing changes
      {"", "b", "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(CutTagValue(text, c.name), c.value) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(ZtStrScramble, RoundTripAndForm) {
  for (const std::string& t : {std::string(), std::string("abc"), std::string(23, 'x'), AllBytes(),
                               std::string("pa\0ss", 5)}) {
    const std::string s = ScrambleText(t);
    EXPECT_EQ(s.size(), 2 * t.size());
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(UnscrambleText(s), t);
  }
  // Pairs are read in either case, and a character left over at the end is ignored.
  std::string s = ScrambleText("key");
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(UnscrambleText(s + "7"), "key");
  // The last byte is written first.
  EXPECT_EQ(ScrambleText("ab").substr(2), ScrambleText("a"));
}

TEST(ZtStrScramble, NonHexPairThrows) {
  EXPECT_THROW(UnscrambleText("0G"), EConvertError);
  EXPECT_THROW(UnscrambleText("AB x"), EConvertError);
  EXPECT_THROW(UnscrambleText("+1"), EConvertError);
  EXPECT_EQ(UnscrambleText("A"), "");
}

}  // namespace
}  // namespace orvik
