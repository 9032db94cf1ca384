#include "checks/host/text_log_check.h"

#include <fstream>
#include <random>

#include "core/request_text.h"
#include "host_fixture.h"

namespace orvik {
namespace {

struct TReply {
  std::vector<std::string> lines;
  const std::string& operator[](size_t i) const { return lines.at(i); }
  // The run state for the next request: position, size, stamp.
  std::string State() const { return lines.at(4) + "\n" + lines.at(5) + "\n" + lines.at(6); }
};

class TextLogTest : public test::HostFixture {
 protected:
  void SetUp() override {
    Install();
    TAgentSettings settings;
    settings.Tests.TextLog = true;
    PublishAgentSettings(settings);
    log_ = data_.File("app.log");
  }
  void Append(const std::string& text) {
    std::ofstream out(log_, std::ios::app | std::ios::binary);
    out << text;
  }
  // state: "position\nsize\nstamp"; filter: the four filter lines (and more).
  std::string Run(const std::string& state, const std::string& filter, bool all = false,
                  bool wide = false, const std::string& path = "D:\\app.log") {
    std::string reply;
    TTestHostRec host;
    HandleTextLog(reply, path + "\n" + state + "\n" + (all ? "1" : "0") + "\n" + filter, host,
                  wide);
    return reply;
  }
  static TReply Split(const std::string& reply) {
    TReply r;
    size_t pos = 0;
    while (true) {
      size_t end = reply.find('\n', pos);
      r.lines.push_back(reply.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return r;
  }
  std::string log_;
};

const char kError[] = "error\n0\n0\n0\n0\n";

TEST_F(TextLogTest, FirstRunUnchangedFileAndMatchesOneAtATimeOrAll) {
  Append(std::string(999, 'x') + "\n");
  TReply first = Split(Run("0\n0\n0", kError));
  ASSERT_EQ(first.lines.size(), 10u) << first.lines[0] << first.lines[1];
  EXPECT_EQ(first[0], "200");
  EXPECT_EQ(first[1], "0");
  EXPECT_EQ(first[2], "");
  EXPECT_EQ(first[3], "0");
  EXPECT_EQ(first[4], "999");
  EXPECT_EQ(first[5], "1000");
  EXPECT_NE(first[6], "0");
  EXPECT_EQ(first[7], "1000");
  EXPECT_EQ(first[9], "D:\\app.log");

  TReply same = Split(Run(first.State(), kError));
  EXPECT_EQ(same[1], "0");
  EXPECT_EQ(same[4], "999");
  EXPECT_EQ(same[7], "0");

  Append("first error\nsecond error\nno match\npartial error");
  TReply one = Split(Run(first.State(), kError));
  // The position before the line (its skipped terminator included) + the 1-based match.
  EXPECT_EQ(one[1], std::to_string(999 + 7));
  EXPECT_EQ(one[2], "first error");
  EXPECT_EQ(one[3], "1");
  EXPECT_EQ(one[4], std::to_string(1000 + 12));
  TReply two = Split(Run(one.State(), kError));
  EXPECT_EQ(two[2], "second error");
  EXPECT_EQ(two[3], "0");
  EXPECT_EQ(two[4], std::to_string(1000 + 12 + 13 + 9));  // the partial line is not read

  TReply all = Split(Run(first.State(), kError, true));
  EXPECT_EQ(all[2], "second error");
  EXPECT_EQ(all[3], "0");
  EXPECT_EQ(all[4], two[4]);

  // The partial line is examined once its terminator arrives.
  Append("\r\n");
  TReply last = Split(Run(two.State(), kError));
  EXPECT_EQ(last[2], "partial error");
}

TEST_F(TextLogTest, TruncationRotationSecondFilterAndLongLines) {
  Append(std::string(600, 'x') + "\n");
  TReply first = Split(Run("0\n0\n0", kError));
  // Truncated below the position: read again from the start.
  {
    std::ofstream out(log_, std::ios::trunc | std::ios::binary);
    out << "error one\n";
  }
  TReply truncated = Split(Run(first.State(), kError));
  EXPECT_EQ(truncated[2], "error one");
  // Replaced by a longer file: read on from the old position.
  std::string rotated = "error early " + std::string(700, 'y') + "\nlate warning\n";
  {
    std::ofstream out(log_ + ".new", std::ios::binary);
    out << rotated;
  }
  ASSERT_EQ(rename((log_ + ".new").c_str(), log_.c_str()), 0);
  TReply after = Split(Run(truncated.State(), "nomatch\n0\n0\n0\n1\nwarning\n0\n0\n0\n"));
  EXPECT_EQ(after[2], "late warning");
  EXPECT_EQ(after[8], "0");  // found by the second filter

  // A line longer than 1 MiB is tested on its first MiB; the rest is skipped to its end.
  Append(std::string(1 << 20, 'z') + "needle\nafter needle\n");
  TReply longLine = Split(Run(after.State(), "needle\n0\n0\n0\n0\n"));
  EXPECT_EQ(longLine[2], "after needle");
}

// Plain 8-bit searches run over whole buffers of lines; a file whose first line is longer than
// that buffer is read by the line reader instead. The same lines behind a short first line and
// behind a long one must give the same matches, match positions (shifted by the first line) and
// next positions, whatever the line ends, letter cases and buffer boundaries.
TEST_F(TextLogTest, BufferedSearchAgreesWithTheLineReader) {
  std::mt19937 random(7);
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(*(items.begin() + random() % items.size()));
  };
  std::string lines;
  while (lines.size() < (9u << 18)) {
    const size_t length = random() % 16 == 0 ? 70000 + random() % 90000 : random() % 120;
    std::string line;
    while (line.size() < length) {
      line += random() % 300 == 0
                  ? pick({"needle", "NEEDLE", "Needles", "xneedle", "\xC9t\xE9", "\xE9T\xC9"})
                  : pick({"a", "b", " ", "x", "\xE9", "\xC9", "-", "0"});
    }
    lines += line + pick({"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"});
  }
  lines += "needle without its end";
  const std::string shortFirst = "first\n";
  const std::string longFirst = std::string(5 << 19, 'y') + "\n";
  {
    std::ofstream(data_.File("short.log"), std::ios::binary) << shortFirst << lines;
    std::ofstream(data_.File("long.log"), std::ios::binary) << longFirst << lines;
  }
  struct Case {
    const char* lookFor;
    bool matchCase, wholeWord;
    const char* second;  // a second filter, or null
  } cases[] = {{"needle", false, false, nullptr},
               {"needle", true, true, nullptr},
               {"NEEDLE", false, true, "\xE9t\xE9"},
               {"\xC9T\xC9", false, false, nullptr}};
  for (const Case& c : cases) {
    for (bool all : {false, true}) {
      SCOPED_TRACE(std::string(c.lookFor) + (all ? " all" : " first"));
      TTextLogFilter f1, f2;
      f1.LookFor = c.lookFor;
      f1.MatchCase = c.matchCase;
      f1.WholeWord = c.wholeWord;
      if (c.second) f2.LookFor = c.second;
      struct Outcome {
        int64_t result, position;
        bool byFirst;
        std::u16string matched;
      };
      auto run = [&](const char* name, const std::string& first) {
        TTextLogState state;
        state.Size = 1;  // not a first run: read from the start
        Outcome o{};
        std::string error;
        int64_t size = 0;
        o.result = SearchTextLog(std::string("D:\\") + name, 0, state, f1, f2, c.second != nullptr,
                                 all, o.byFirst, o.matched, error, size);
        EXPECT_EQ(error, "");
        o.position = state.Position - static_cast<int64_t>(first.size());
        if (o.result > 0) o.result -= static_cast<int64_t>(first.size());
        return o;
      };
      const Outcome buffered = run("short.log", shortFirst);
      const Outcome reader = run("long.log", longFirst);
      EXPECT_GT(buffered.result, 0);
      EXPECT_EQ(buffered.result, reader.result);
      EXPECT_EQ(buffered.position, reader.position);
      EXPECT_EQ(buffered.byFirst, reader.byFirst);
      EXPECT_EQ(buffered.matched, reader.matched);
    }
  }
}

TEST_F(TextLogTest, ExpressionsEncodingsAndErrors) {
  Append("start\n");
  TReply first = Split(Run("0\n0\n0", kError));
  Append("disk 95 percent\ndisk 40 percent\n");
  TReply expr = Split(Run(first.State(), "'%data%' getword 2 > 90\n2\n0\n0\n0\n", true));
  EXPECT_EQ(expr[2], "disk 95 percent");
  TReply cond = Split(Run(first.State(), "'disk' and not '95'\n1\n0\n0\n0\n"));
  EXPECT_EQ(cond[2], "disk 40 percent");
  EXPECT_EQ(Run(first.State(), "('disk'\n1\n0\n0\n0\n").substr(0, 4), "301\n");
  EXPECT_EQ(Run(first.State(), "x\n3\n0\n0\n0\n"), "501\nWrong parameter");
  EXPECT_EQ(Run("a\n0\n0", kError), "501\nWrong parameter");
  EXPECT_EQ(Run("0\n0\n0", kError, false, false, "D:\\nosuch.log"), "301\n");
  SetFlag(&TTestFlags::TextLog, false);
  EXPECT_EQ(Run("0\n0\n0", kError), "600\noperation is not allowed");
}

TEST_F(TextLogTest, WideLogsInUtf16BigEndian) {
  auto be = [](const std::u16string& text) {
    std::string out;
    for (char16_t u : text)
      out += std::string{static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
    return out;
  };
  Append(be(u"header\n"));
  // Lines 6-9 filter, 10 second filter flag, 11-15 connect-as block, 16 macros, 17 encoding.
  auto filter = [](const std::u16string& text, int encoding) {
    return WideToHex(text) + "\n0\n0\n0\n0\n\n\n\n\n\n0\n" + std::to_string(encoding) + "\n";
  };
  TReply first = Split(Run("0\n0\n0", filter(u"\u00fcber", 3), false, true));
  ASSERT_EQ(first[0], "200");
  Append(be(u"plain\r\nnoch \u00fcber alles\n"));
  TReply found = Split(Run(first.State(), filter(u"\u00fcber", 3), false, true));
  EXPECT_EQ(found[2], WideToHex(u"noch \u00fcber alles"));
  EXPECT_EQ(std::stoll(found[1]) % 2, 0);
  EXPECT_EQ(Run(first.State(), filter(u"x", 9), false, true), "301\nInvalid text encoding mode");
}

}  // namespace
}  // namespace orvik
