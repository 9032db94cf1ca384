// Text helpers: fields and words, searching, replacing, quotes and paths.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

struct FieldCase {
  std::string text;
  int n;
  char sep;
  std::string field;  // ExtractField
  std::string word;   // ExtractWord
  int fieldPos;       // FieldPos
  int startPos;       // FieldStartPos
};

TEST(ZtStrFields, ExtractAndPositions) {
  const FieldCase cases[] = {
      {"a,,b", 1, ',', "a", "a", 1, 1},
      {"a,,b", 2, ',', "", "", 3, 3},
      {"a,,b", 3, ',', "b", "b", 4, 4},
      {"a,b,", 3, ',', "", "", 0, 5},  // the field exists but is empty and past the end
      {"a,b", 3, ',', "", "", 0, 0},   // the field does not exist
      {"a,b", 0, ',', "", "", 1, 1},
      {"a,b", -1, ',', "", "", 1, 1},
      {"", 1, ',', "", "", 0, 1},
      {"", 2, ',', "", "", 0, 0},
      {"abc", 1, ',', "abc", "abc", 1, 1},
      {",", 2, ',', "", "", 0, 2},
      {"\tx\r\ny", 1, ' ', "\tx\r\ny", "x", 1, 2},
      {"\tx\r\ny", 2, ' ', "", "y", 0, 5},
      {"\tx\r\ny", 3, ' ', "", "", 0, 0},
      {"  one   two ", 2, ' ', "", "two", 2, 9},
      {"one two", 0, ' ', "", "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text='" << c.text << "' n=" << c.n);
    EXPECT_EQ(ExtractField(c.text, c.n, c.sep), c.field);
    EXPECT_EQ(ExtractWord(c.text, c.n, c.sep), c.word);
    EXPECT_EQ(FieldPos(c.text, c.n, c.sep), c.fieldPos);
    EXPECT_EQ(FieldStartPos(c.text, c.n, c.sep), c.startPos);
  }
}

TEST(ZtStrFields, WideFormsFollowTheSameRules) {
  EXPECT_EQ(ExtractField(u"a,,\u00e9", 3, u','), u"\u00e9");
  EXPECT_EQ(ExtractField(u"a,b,", 3, u','), u"");
  EXPECT_EQ(ExtractWord(u"\tx\r\ny", 2, u' '), u"y");
  EXPECT_EQ(FieldPos(u"a,b,", 3, u','), 0);
  EXPECT_EQ(FieldPos(u"a,b,c", 3, u','), 5);
  EXPECT_EQ(CountWords(u"a,b,", u','), 2);
  EXPECT_EQ(CountChar(u"a\u0100a", u'a'), 2);
}

TEST(ZtStrFields, CountWords) {
  const struct {
    std::string text;
    char sep;
    int count;
  } cases[] = {
      {"", ',', 0},        {"", ' ', 0},     {"a,b,", ',', 2}, {",", ',', 1},
      {"a,b", ',', 2},     {",,", ',', 2},   {"abc", ',', 1},  {"\tx\r\ny", ' ', 1},
      {"  a  b ", ' ', 2}, {"a\tb", ' ', 2}, {" \t ", ' ', 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountWords(c.text, c.sep), c.count) << "'" << c.text << "'";
  }
}

TEST(ZtStrFields, CsvField) {
  const std::string line = "one,\"a, \"\"b\"\"\",three,\"\",\"open";
  const struct {
    std::string text;
    int n;
    std::string field;
  } cases[] = {
      {line, 1, "one"},
      {line, 2, "a, \"b\""},
      {line, 3, "three"},
      {line, 4, ""},
      {line, 5, "\"open"},  // never closed: runs to the end, returned as it stands
      {line, 6, ""},
      {line, 0, ""},
      {"", 1, ""},
      {"a,", 2, ""},
      {"a,", 3, ""},
      {"\"x\"y,z", 1, "\"x\"y"},  // text after the closing quote belongs to the field
      {"\"x\"y,z", 2, "z"},
      {"a;\"b;c\";d", 2, "b;c"},
      {"'a,b',c", 2, "b'"},  // only the double quote opens a quoted stretch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CsvField(c.text, c.n, c.text.find(';') != std::string::npos ? ';' : ','), c.field)
        << "'" << c.text << "' n=" << c.n;
  }
}

TEST(ZtStrFields, FetchToken) {
  std::string s = "a;b;;c";
  EXPECT_EQ(FetchToken(s, ';'), "a");
  EXPECT_EQ(s, "b;;c");
  EXPECT_EQ(FetchToken(s, ';'), "b");
  EXPECT_EQ(FetchToken(s, ';'), "");
  EXPECT_EQ(s, "c");
  EXPECT_EQ(FetchToken(s, ';'), "c");
  EXPECT_EQ(s, "");
  EXPECT_EQ(FetchToken(s, ';'), "");

  std::u16string w = u"x|y";
  EXPECT_EQ(FetchToken(w, u'|'), u"x");
  EXPECT_EQ(w, u"y");
}

TEST(ZtStrFields, AfterLastChar) {
  EXPECT_EQ(AfterLastChar("a\\b\\c", '\\'), "c");
  EXPECT_EQ(AfterLastChar("abc\\", '\\'), "");
  EXPECT_EQ(AfterLastChar("abc", '\\'), "abc");
  const std::string longTail(300, 'x');
  EXPECT_EQ(AfterLastChar("p/" + longTail, '/'), std::string(255, 'x'));
  EXPECT_EQ(AfterLastChar(longTail, '/'), longTail);  // without ch the text comes back whole
  EXPECT_EQ(AfterLastChar(u"a.b.c", u'.'), u"c");
}

TEST(ZtStrFields, FirstAndLastToken) {
  const struct {
    std::string text;
    std::string last;
    std::string first;
  } cases[] = {
      {"abc def", "def", "abc"},
      {"abc def ", "", "abc"},
      {"set name \"a value\"", "a value", "set"},
      {"set name \"a value\"   ", "a value", "set"},
      {"\"quoted first\" rest", "rest", "quoted first"},
      {"\"unclosed first", "first", "\"unclosed"},
      // from the first occurrence of the closing quote character, wherever it is
      {"'single' x 'last one'", "single' x 'last one", "single"},
      {"   ", "", ""},
      {"", "", ""},
      {"word", "word", "word"},
      {"\"", "\"", "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LastToken(c.text, ' '), c.last);
    EXPECT_EQ(FirstToken(c.text), c.first);
  }
}

TEST(ZtStrSearch, CountSubstr) {
  EXPECT_EQ(CountSubstr("aa", "aaaa"), 2);
  EXPECT_EQ(CountSubstr("aa", "aaa"), 1);
  EXPECT_EQ(CountSubstr("", "aaa"), 0);
  EXPECT_EQ(CountSubstr("A", "aaa"), 0);
  EXPECT_EQ(CountChar("a,b,c", ','), 2);
}

TEST(ZtStrSearch, PosWord) {
  const struct {
    std::string text, sub;
    bool cs, ww;
    int pos;
  } cases[] = {
      {"a-word word", "word", true, true, 3},
      {"swords word", "word", true, true, 8},
      {"swords word", "word", true, false, 2},
      {"wordy", "word", true, true, 0},
      {"Word", "word", true, false, 0},
      {"x WORD", "word", false, true, 3},
      {"x\xC9t\xE9 \xE9t\xE9", "\xE9T\xC9", false, true, 6},  // 1252 letters fold
      {"\xE9word word", "word", true, true, 7},               // a 1252 letter is a letter
      {"abc", "", true, false, 0},
      {"", "a", true, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosWord(c.text, c.sub, c.cs, c.ww), c.pos) << c.text << " / " << c.sub;
  }
  EXPECT_EQ(PosWord(u"\u00e9word word", u"word", true, true), 7);
  EXPECT_EQ(PosWord(u"\u0394\u03b5\u03bb\u03c4\u03b1", u"\u03b4\u0395", false, false), 1);
}

TEST(ZtStrSearch, PosTextFromAndSameTextAscii) {
  EXPECT_EQ(PosTextFrom("ab", "xAB", 1), 2);
  EXPECT_EQ(PosTextFrom("ab", "xABab", 3), 4);
  EXPECT_EQ(PosTextFrom("ab", "xAB", 3), 0);
  EXPECT_EQ(PosTextFrom("\xE9", "\xC9", 1), 0);  // no folding outside a-z
  EXPECT_EQ(PosTextFrom("a", "", 1), 0);
  EXPECT_EQ(PosTextFrom("a", "a", 0), 0);
  EXPECT_EQ(PosTextFrom("", "ab", 3), 3);
  EXPECT_EQ(PosTextFrom("", "ab", 4), 0);
  EXPECT_EQ(PosTextFrom("abc", "ab", 1), 0);
  EXPECT_EQ(PosTextFrom("b", "ab", 100), 0);

  EXPECT_TRUE(SameTextAscii("Hello", "hELLO"));
  EXPECT_FALSE(SameTextAscii("\xE9", "\xC9"));
  EXPECT_FALSE(SameTextAscii("ab", "abc"));
  EXPECT_TRUE(SameTextAscii("", ""));
  EXPECT_FALSE(SameTextAscii("[", "{"));  // '[' is not a folded '{'
}

TEST(ZtStrSearch, WideOnlyHelpers) {
  EXPECT_EQ(LastPos(u"ab", u"abxab"), 4);
  EXPECT_EQ(LastPos(u"", u"abc"), 0);
  EXPECT_EQ(LastPos(u"zz", u"abc"), 0);
  EXPECT_TRUE(StartsWith(u"ab", u"abc"));
  EXPECT_FALSE(StartsWith(u"", u"abc"));
  EXPECT_FALSE(StartsWith(u"abcd", u"abc"));
  EXPECT_FALSE(StartsWith(u"AB", u"abc"));
}

TEST(ZtStrSearch, HasCharFromSet) {
  TCharSet set;
  set.set(0xFF);
  set.set(':');
  EXPECT_TRUE(HasCharFromSet("a\xFF", set));
  EXPECT_TRUE(HasCharFromSet("a:b", set));
  EXPECT_FALSE(HasCharFromSet("ab", set));
  EXPECT_FALSE(HasCharFromSet("", set));
}

TEST(ZtStrReplace, ReplaceFirstAndAll) {
  EXPECT_EQ(ReplaceFirst(u",", u".", u"1,5,6"), u"1.5,6");
  EXPECT_EQ(ReplaceFirst(u";", u".", u"1,5"), u"1,5");
  EXPECT_EQ(ReplaceFirst(u"", u".", u"15"), u"15");

  EXPECT_EQ(ReplaceAll(u"aa", u"b", u"aaaaa", true), u"bba");
  EXPECT_EQ(ReplaceAll(u"a", u"aa", u"aba", true), u"aabaa");  // replaced text is not searched
  EXPECT_EQ(ReplaceAll(u"AB", u"x", u"ab Ab aB", false), u"x x x");
  EXPECT_EQ(ReplaceAll(u"AB", u"x", u"ab Ab AB", true), u"ab Ab x");
  EXPECT_EQ(ReplaceAll(u"\u00c9", u"e", u"\u00e9t\u00e9", false), u"ete");
  EXPECT_EQ(ReplaceAll(u"", u"x", u"abc", false), u"abc");
}

TEST(ZtStrReplace, ReplaceAllEx) {
  const struct {
    std::string oldText, newText, text;
    bool cs, ww;
    std::string result;
  } cases[] = {
      {"cat", "dog", "cat concat cat", true, true, "dog concat dog"},
      {"cat", "dog", "cat concat cat", true, false, "dog condog dog"},
      {"CAT", "dog", "Cat concat cAt", false, true, "dog concat dog"},
      // each search runs on the rest alone: the second "-x" follows the first match directly
      // and is not checked against the "x" before it
      {"-x", "Y", "-x-x", true, true, "YY"},
      {"ab", "X", "cabab", true, true, "cabab"},
      {"", "X", "abc", true, false, "abc"},
      {"a", "", "banana", true, false, "bnn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAllEx(c.oldText, c.newText, c.text, c.cs, c.ww), c.result) << c.text;
  }
  EXPECT_EQ(ReplaceAllEx(u"cat", u"dog", u"cat concat cat", true, true), u"dog concat dog");
  EXPECT_EQ(ReplaceAllEx(u"cat", u"d\u00f6g", u"cat x", false, true), u"d\u00f6g x");
  // With whole-word the wide form runs through the ANSI code page.
  EXPECT_EQ(ReplaceAllEx(u"cat", u"dog", u"cat \u0394", true, true), u"dog ?");
  EXPECT_EQ(ReplaceAllEx(u"cat", u"dog", u"cat \u0394", true, false), u"dog \u0394");
}

TEST(ZtStrReplace, ReplaceCharOutsideQuotes) {
  const struct {
    std::string text;
    bool strip;
    std::string result;
  } cases[] = {
      {"a b \"c d\" e", false, "a_b_\"c d\"_e"},
      {"a b \"c d\" e", true, "a_b_c d_e"},
      {"'x \" y' z", false, "'x \" y'_z"},  // the other quote is ordinary inside a stretch
      {"'x \" y' z", true, "x \" y_z"},
      {"\"open stretch", false, "\"open stretch"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceCharOutsideQuotes(c.text, ' ', '_', c.strip), c.result) << c.text;
  }
}

TEST(ZtStrQuotes, StripQuotes) {
  const struct {
    std::string text, result;
  } cases[] = {
      {"\"abc\"", "abc"}, {"'abc'", "abc"}, {"\"abc'", "\"abc'"}, {"\"", ""}, {"''", ""},
      {"abc", "abc"},     {"", ""},         {"\"a", "\"a"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripQuotes(c.text), c.result) << c.text;
  EXPECT_EQ(StripQuotes(u"'\u00e9'"), u"\u00e9");
  EXPECT_EQ(StripQuotes(u"\"x'"), u"\"x'");
}

TEST(ZtStrQuotes, TrimText) {
  EXPECT_EQ(TrimText(" \t\r\n a b \x01\x1F "), "a b");
  EXPECT_EQ(TrimText("\xA0x\xFF"), "\xA0x\xFF");  // bytes above 127 stay
  EXPECT_EQ(TrimText(std::string_view("\0x\0", 3)), "x");
  EXPECT_EQ(TrimText(" \r\n"), "");
  EXPECT_EQ(TrimText(u"\t\u00e9 \u00a0\n"), u"\u00e9 \u00a0");
  EXPECT_EQ(TrimText(u""), u"");
}

TEST(ZtStrQuotes, PathsAndPadding) {
  EXPECT_EQ(EnsureTrailingBackslash("  C:\\dir \t"), "C:\\dir\\");
  EXPECT_EQ(EnsureTrailingBackslash("C:\\dir\\"), "C:\\dir\\");
  EXPECT_EQ(EnsureTrailingBackslash("/usr/"), "/usr/");
  EXPECT_EQ(EnsureTrailingBackslash("   "), "");
  EXPECT_EQ(EnsureTrailingBackslash("\xE9"), "\xE9\\");  // bytes above 127 are not trimmed

  EXPECT_EQ(ExcludeTrailingSlash(u"a/b/"), u"a/b");
  EXPECT_EQ(ExcludeTrailingSlash(u"a\\\\"), u"a\\");
  EXPECT_EQ(ExcludeTrailingSlash(u""), u"");

  EXPECT_EQ(RepeatChar(u'-', 3), u"---");
  EXPECT_EQ(RepeatChar(u'-', 0), u"");
  EXPECT_EQ(PadZeros(u"42", 5), u"00042");
  EXPECT_EQ(PadZeros(u"123456", 5), u"123456");
  EXPECT_EQ(PadZeros(u"", 2), u"00");
}

TEST(ZtStrLocale, LettersAndLowerCase) {
  EXPECT_EQ(LocaleLower(std::string("ABC\xC9\x8A\x9F\xD7xyz")), "abc\xE9\x9A\xFF\xD7xyz");
  EXPECT_EQ(LocaleLower(std::u16string(u"AB\u00c9\u0394\u0130")).substr(0, 4), u"ab\u00e9\u03b4");
  EXPECT_TRUE(IsLocaleAlnum('\xE9'));
  EXPECT_TRUE(IsLocaleAlnum('7'));
  EXPECT_FALSE(IsLocaleAlnum('\xD7'));
  EXPECT_FALSE(IsLocaleAlnum('-'));
  EXPECT_TRUE(IsLocaleAlnum(u'\u0394'));
  EXPECT_FALSE(IsLocaleAlnum(u'\xD800'));
  EXPECT_EQ(LocaleLower(u'\xD800'), u'\xD800');
}

}  // namespace
}  // namespace orvik
