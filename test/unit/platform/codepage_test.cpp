// The code-page layer: single-byte tables, the iconv path for multi-byte code pages, and the
// UTF-8 codec.
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace orvik::platform {
namespace {

TEST(CodePage, ResolvesTheSystemCodePages) {
  EXPECT_EQ(ResolveCodePage(0), 1252);
  EXPECT_EQ(ResolveCodePage(1), 437);
  EXPECT_EQ(ResolveCodePage(1251), 1251);
}

TEST(CodePage, SingleByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (uint16_t cp :
       {uint16_t(1252), uint16_t(437), uint16_t(1251), uint16_t(20866), uint16_t(28592)}) {
    std::u16string wide;
    ASSERT_TRUE(CodePageToWide(all, cp, wide)) << cp;
    ASSERT_EQ(wide.size(), 256u) << cp;
    std::string back;
    ASSERT_TRUE(WideToCodePage(wide, cp, back)) << cp;
    EXPECT_EQ(back, all) << cp;
  }
}

// The agents' ANSI and OEM code pages are tables of their own: every byte reads as the C
// library's conversion module reads it, except the five bytes Windows-1252 leaves unassigned,
// which stand for the C1 control of the same value (and so survive a round trip).
TEST(CodePage, TheAgentsCodePagesReadAsTheStandardMappings) {
  const struct {
    uint16_t codePage;
    const char* charset;
  } pages[] = {{kCodePageAnsi, "CP1252"}, {kCodePageOem, "IBM437"}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.charset);
    iconv_t cd = iconv_open("UTF-16LE", page.charset);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::u16string standard;
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b), out[4];
      char* inPtr = &in;
      char* outPtr = out;
      size_t inLeft = 1, outLeft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        standard.push_back(u'\uFFFD');
      } else {
        ASSERT_EQ(outLeft, 2u) << b;
        standard.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                                 static_cast<unsigned char>(out[1]) << 8));
      }
    }
    iconv_close(cd);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string wide;
    ASSERT_TRUE(CodePageToWide(all, page.codePage, wide));
    for (int b = 0; b < 256; ++b) {
      const bool unassigned = page.codePage == kCodePageAnsi &&
                              (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D);
      EXPECT_EQ(standard[b] == u'\uFFFD', unassigned) << b;
      EXPECT_EQ(int(wide[b]), unassigned ? b : int(standard[b])) << b;
    }
  }
  std::string ansi;
  ASSERT_TRUE(WideToCodePage(u"\u20AC\u0081\u0178\u00FF\u2500", kCodePageAnsi, ansi, '#'));
  EXPECT_EQ(ansi, "\x80\x81\x9F\xFF#");
  std::string oem;
  ASSERT_TRUE(WideToCodePage(u"\u00C7\u2500\u00A0\u20AC", kCodePageOem, oem, '#'));
  EXPECT_EQ(oem, "\x80\xC4\xFF#");
}

TEST(CodePage, MultiByteCodePages) {
  // Shift-JIS: two-byte characters go through iconv directly.
  const std::u16string text = u"a\u65e5\u672c\u00a5";
  std::string sjis;
  ASSERT_TRUE(WideToCodePage(text, 932, sjis));
  EXPECT_EQ(sjis.substr(0, 5), "a\x93\xFA\x96\x7B");
  std::u16string back;
  ASSERT_TRUE(CodePageToWide(sjis.substr(0, 5), 932, back));
  EXPECT_EQ(back, u"a\u65e5\u672c");
  // A character the code page lacks becomes the default character.
  ASSERT_TRUE(WideToCodePage(u"x\u0e01y", 932, sjis, '#'));
  EXPECT_EQ(sjis, "x#y");
  // A cut-off lead byte becomes one replacement character.
  ASSERT_TRUE(CodePageToWide("a\x93", 932, back));
  EXPECT_EQ(back, u"a\uFFFD");
}

TEST(CodePage, Utf7BothWays) {
  std::string utf7;
  ASSERT_TRUE(WideToCodePage(u"\u00e9t\u00e9 1+1", kCodePageUtf7, utf7));
  std::u16string back;
  ASSERT_TRUE(CodePageToWide(utf7, kCodePageUtf7, back));
  EXPECT_EQ(back, u"\u00e9t\u00e9 1+1");
}

TEST(CodePage, UnknownCodePageFails) {
  std::u16string wide;
  std::string bytes;
  EXPECT_FALSE(CodePageToWide("abc", 65535, wide));
  EXPECT_FALSE(WideToCodePage(u"abc", 65535, bytes));
}

TEST(CodePage, DefaultCharacterAndComposition) {
  std::string out;
  ASSERT_TRUE(WideToCodePage(u"\u0394A\u030a\u0308", 1252, out, '*'));
  EXPECT_EQ(out, "*\xC5");  // A + ring composes; the diaeresis after it has no form and goes
}

TEST(CodePage, Utf8Codec) {
  std::string all;
  for (char16_t c = 1; c < 0xD800; c += 97) all += Utf8Encode(std::u16string(1, c));
  std::u16string decoded = Utf8Decode(all);
  std::u16string expected;
  for (char16_t c = 1; c < 0xD800; c += 97) expected.push_back(c);
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(Utf8Encode(u"\U00010000"), "\xF0\x90\x80\x80");
  EXPECT_EQ(Utf8Decode("\xF0\x90\x80"), u"\uFFFD");
}

}  // namespace
}  // namespace orvik::platform
