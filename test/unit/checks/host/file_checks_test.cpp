#include "checks/host/file_checks.h"

#include <sys/stat.h>

#include "core/request_text.h"
#include "host_fixture.h"

namespace orvik {
namespace {

class FilesTest : public test::HostFixture {
 protected:
  void SetUp() override { Install(); }
  std::string Hash(const std::string& file, const std::string& mode,
                   const std::string& limit = "0") {
    std::string reply;
    TTestHostRec host;
    HandleFileHash(reply, "D:\\" + file + "\n" + mode + "\n" + limit + "\n", host);
    return reply;
  }
  std::string Compare(const std::string& lines) {
    std::string reply;
    TTestHostRec host;
    HandleFileCompare(reply, lines, host);
    return reply;
  }
  // Mode 3 (8-bit) or 4 (encoded) search of `text` in D:\<file>.
  std::string Search(const std::string& file, const std::string& text, bool matchCase,
                     bool wholeWord, int encoding = -1) {
    std::string lines =
        encoding < 0 ? "3\nD:\\" + file + "\n" + text : "4\nD:\\" + file + "\n" + text;
    lines += std::string("\n") + (matchCase ? "1" : "0") + "\n" + (wholeWord ? "1" : "0") + "\n";
    if (encoding >= 0) lines += std::to_string(encoding) + "\n";
    return Compare(lines);
  }
  static std::string Found(const std::string& file) { return "200\n1\nD:\\" + file + "\n"; }
  static std::string NotFound(const std::string& file) { return "200\n0\nD:\\" + file + "\n"; }
};

TEST_F(FilesTest, HashesChecksumsAndTheirLimits) {
  data_.Write("nine", "123456789");
  data_.Write("abc", "abc");
  data_.Write("empty", "");
  File("big", 5 * 1048576 + 3);
  ASSERT_EQ(mkfifo(data_.File("fifo").c_str(), 0600), 0);
  struct {
    const char* file;
    const char* mode;
    const char* limit;
    std::string reply;
  } cases[] = {
      {"nine", "0", "0", "200\n873187033"},
      {"empty", "0", "0", "200\n4294967295"},
      {"abc", "1", "0", "200\n900150983cd24fb0d6963f7d28e17f72"},
      {"abc", "2", "", "200\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", "3", "x",
       "200\nddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
       "2"
       "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abc", "abc", "0", "301\ninvalid HashMode"},
      {"abc", "4", "0", "301\nnot implemented"},
      {"big", "2", "1000", "200\nFile size 5 MB"},
      {"nosuch", "2", "0", "301\nFile doesn`t exist"},
      // A pipe is refused at once instead of holding the worker.
      {"fifo", "2", "0", "301\nCannot open file \"D:\\fifo\". Not a regular file"},
      {"fifo", "0", "0", "301\nCannot open file \"D:\\fifo\". Not a regular file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hash(c.file, c.mode, c.limit), c.reply) << c.file << c.mode;
}

TEST_F(FilesTest, EightBitSearchAcrossPiecesWordsAndCase) {
  std::string boundary(65533, '.');
  boundary += "needle......";
  data_.Write("boundary", boundary);
  // A match that ends a piece exactly: the byte after it, in the next piece, is a letter.
  std::string edge(65536 - 3, ' ');
  edge += "errors and more";
  data_.Write("edge", edge);
  data_.Write("words", "line one: error err\n");
  data_.Write("errors", "errors\n");
  data_.Write("ansi",
              "L'\xC9"
              "COLE\n");
  struct {
    const char* file;
    const char* text;
    bool matchCase, wholeWord;
    bool found;
  } cases[] = {
      {"boundary", "needle", true, false, true},
      {"boundary", "NEEDLE", true, false, false},
      {"boundary", "NEEDLE", false, true, true},
      {"words", "err", true, true, true},
      {"errors", "err", true, true, false},
      {"errors", "err", true, false, true},
      {"edge", "err", true, true, false},
      {"edge", "and", true, true, true},
      {"ansi",
       "l'\xE9"
       "cole",
       false, false, true},
      {"ansi",
       "l'\xE9"
       "cole",
       true, false, false},
      {"words", "a much longer text than the file", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Search(c.file, c.text, c.matchCase, c.wholeWord),
              c.found ? Found(c.file) : NotFound(c.file))
        << c.file << " " << c.text;
  }
}

std::string Encode(const std::u16string& text, int encoding) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    switch (encoding) {
      case 1:
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      case 2:
      case 3: {
        std::u16string units;
        if (cp >= 0x10000) {
          units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          units += static_cast<char16_t>(cp);
        }
        for (char16_t u : units) {
          char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
          out += encoding == 2 ? std::string{lo, hi} : std::string{hi, lo};
        }
        break;
      }
      default:
        for (int k = 0; k < 4; ++k) {
          int shift = encoding == 4 ? 8 * k : 8 * (3 - k);
          out += static_cast<char>((cp >> shift) & 0xFF);
        }
    }
  }
  return out;
}

TEST_F(FilesTest, EncodedSearchInEveryEncoding) {
  const std::u16string text = u"Gr\u00fc\u00dfe \U0001F600 Stra\u00dfe";
  for (int encoding = 1; encoding <= 5; ++encoding) {
    // Enough text before the word to cut a character across the first piece.
    std::u16string content(32767, u'x');
    content += u"\u00e9 " + text + u" end";
    const std::string file = "enc" + std::to_string(encoding);
    data_.Write(file, Encode(content, encoding));
    EXPECT_EQ(Search(file, WideToHex(u"stra\u00dfe"), false, true, encoding), Found(file))
        << encoding;
    EXPECT_EQ(Search(file, WideToHex(u"\U0001F600"), true, false, encoding), Found(file))
        << encoding;
    EXPECT_EQ(Search(file, WideToHex(u"stra"), false, true, encoding), NotFound(file)) << encoding;
  }
  data_.Write("bad", "ok \xC3\x28 text");
  EXPECT_EQ(Search("bad", WideToHex(u"text"), true, false, 1), "301\nInvalid UTF-8 encoding");
  for (int encoding : {0, 6, 257}) {
    EXPECT_EQ(Search("enc1", WideToHex(u"end"), true, false, encoding),
              encoding == 257 ? Found("enc1") : "301\nInvalid text encoding mode")
        << encoding;
  }
}

TEST_F(FilesTest, ContainmentIdentityAndModes) {
  std::string second(8388608, 'a');
  second[0] = 'b';
  data_.Write("eight", second);
  data_.Write("eight-plus", second + "a");
  data_.Write("holder", "zz" + second + "zz");
  data_.Write("empty", "");
  data_.Write("one", "same bytes");
  data_.Write("two", "same bytes");
  data_.Write("three", "same bytes!");
  const std::string holder = "D:\\holder", eight = "D:\\eight";
  EXPECT_EQ(Compare("2\n" + holder + "\n" + eight + "\n"), "200\n1\n" + holder + "\n" + eight);
  EXPECT_EQ(Compare("2\n" + holder + "\nD:\\eight-plus\n"),
            "301\nThe size of the second file cannot exceed 8Mb");
  EXPECT_EQ(Compare("2\n" + holder + "\nD:\\empty\n"), "200\n0\n" + holder + "\nD:\\empty");

  SetTime(data_.File("one"), 1700000000);
  SetTime(data_.File("two"), 1700000000);
  SetTime(data_.File("three"), 1700000004);
  struct {
    const char* lines;
    const char* result;
  } cases[] = {
      {"1\nD:\\one\nD:\\two\n1\n1\n1\n", "1"},
      {"1\nD:\\one\nD:\\three\n0\n0\n1\n", "0"},  // one extra trailing byte
      {"1\nD:\\one\nD:\\three\n1\n0\n0\n", "0"},  // four seconds apart
      {"1\nD:\\one\nD:\\three\n0\n0\n0\n", "1"},  // nothing to check
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.lines).substr(0, 6), std::string("200\n") + c.result + "\n") << c.lines;
  }
  EXPECT_EQ(Compare("1\nD:\\one\nD:\\nosuch\n1\n1\n1\n"), "301\nFile doesn`t exist");
  EXPECT_EQ(Compare("5\nD:\\one\nD:\\two\n"), "501\nunsupported mode");
  SetFlag(&TTestFlags::CompareFiles, false);
  EXPECT_EQ(Compare("1\nD:\\one\nD:\\two\n"), "600\ntest is not allowed");
}

TEST_F(FilesTest, ExistenceOfFilesMasksAndFolders) {
  Dir("logs");
  File("logs/b.log", 20, 3600);
  File("logs/a.log", 10, 7200);
  Dir("logs/folder");
  std::string reply;
  TTestHostRec host;
  HandleFileExists(reply, "D:\\logs\\*.log\n", host);
  ASSERT_EQ(reply.substr(0, 7), "200\n10\n") << reply;
  EXPECT_NE(reply.find("\na.log\n"), std::string::npos) << reply;
  // The age is the stamp of a span: two hours after 30 December 1899.
  EXPECT_EQ(reply.substr(reply.size() - 15, 12), "301218990200") << reply;
  EXPECT_TRUE(host.hostOk);
  HandleFileExists(reply, "D:\\logs\\folder\\\n", host);
  EXPECT_EQ(reply.substr(0, 6), "200\n0\n") << reply;
  HandleFileExists(reply, "D:\\logs\\nosuch.log\n", host);
  EXPECT_EQ(reply, "301\nno such file");
  EXPECT_FALSE(host.hostOk);
  HandleFileExists(reply, "ftp://host/file\n\npw\n\n\n\n\nabc\n", host);
  EXPECT_EQ(reply, "301\nnot implemented");
  HandleFileExists(reply, "D:\\logs\\%largestfile%\n\n\n\n\n\n1\n", host);
  EXPECT_NE(reply.find("\nb.log\n"), std::string::npos) << reply;
}

}  // namespace
}  // namespace orvik
