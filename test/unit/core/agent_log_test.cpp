#include "core/agent_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "platform/ini_file.h"
#include "support/proc.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = FTemp.Path() + "/";
    SetProgramFolder(FDir);
    SetSettingsLayout(ActiveSettingsLayout());
  }
  void TearDown() override { SetSettingsLayout(ActiveSettingsLayout()); }
  void Use(const std::function<void(TAgentSettings&)>& change) {
    TAgentSettings s;
    change(s);
    PublishAgentSettings(s);
  }
  std::string Read(const std::string& path) {
    std::string content;
    platform::ReadWholeFile(path, content);
    return content;
  }
  // The messages of the lines of a log file, in order.
  std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> out;
    const std::string content = Read(path);
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) {
        out.push_back("<unterminated>" + content.substr(pos));
        break;
      }
      std::string line = content.substr(pos, end - pos);
      out.push_back(line.substr(line.rfind('\t') + 1));
      pos = end + 2;
    }
    return out;
  }

  // The lines of a log file as source, TAB, message, in order.
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    const std::string content = Read(path);
    for (size_t pos = 0, end; (end = content.find("\r\n", pos)) != std::string::npos;
         pos = end + 2) {
      const std::string line = content.substr(pos, end - pos);
      out.push_back(line.substr(line.find('\t') + 1));
    }
    return out;
  }

  test::TempDir FTemp{"agent_log_test"};
  std::string FDir;
};

TEST_F(AgentLogTest, KindsGoToTheirFileWhenTheirSwitchIsOn) {
  // Defaults: failures on, successes off, both files "log.txt".
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 7, 255, -1}) {
    WriteAgentLog("src", "kind " + std::to_string(kind), kind);
  }
  EXPECT_EQ(Messages(FDir + "log.txt"),
            (std::vector<std::string>{"kind 0", "kind 2", "kind 3", "kind 5", "kind 6"}));

  fs::remove(FDir + "log.txt");
  Use([](TAgentSettings& s) {
    s.LogSuccess = true;
    s.LogFails = false;
    s.OkLogFile = "ok.txt";
    s.BadLogFile = "bad.txt";
  });
  for (int kind = 0; kind <= 6; ++kind) WriteAgentLog("src", "kind " + std::to_string(kind), kind);
  EXPECT_EQ(Messages(FDir + "ok.txt"), (std::vector<std::string>{"kind 1", "kind 4", "kind 6"}));
  EXPECT_EQ(Messages(FDir + "bad.txt"), (std::vector<std::string>{"kind 5"}));
  EXPECT_FALSE(fs::exists(FDir + "log.txt"));
}

TEST_F(AgentLogTest, FileNamesWithAFolderAreUsedAsGivenAndEmptyNamesDropEntries) {
  fs::create_directory(FDir + "logs");
  Use([&](TAgentSettings& s) {
    s.LogSuccess = true;
    s.OkLogFile = "";
    s.BadLogFile = FDir + "logs/bad.txt";
  });
  for (int kind = 0; kind <= 6; ++kind) WriteAgentLog("src", "kind " + std::to_string(kind), kind);
  EXPECT_EQ(Messages(FDir + "logs/bad.txt"),
            (std::vector<std::string>{"kind 0", "kind 2", "kind 3", "kind 5"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);

  // A folder that does not exist loses the entry without a failure.
  Use([&](TAgentSettings& s) { s.BadLogFile = FDir + "missing/bad.txt"; });
  WriteAgentLog("src", "lost", 5);
  EXPECT_FALSE(fs::exists(FDir + "missing"));

  // An 8-bit file name is turned into UTF-8 for the file system.
  Use([](TAgentSettings& s) { s.BadLogFile = "journal-\xE9t\xE9.txt"; });
  WriteAgentLog("src", "accent", 5);
  EXPECT_TRUE(fs::exists(FDir + "journal-\xC3\xA9t\xC3\xA9.txt"));
}

TEST_F(AgentLogTest, LineFormat) {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  EXPECT_EQ(FormatAgentLogLine(t, "ActiveOrvikService", "Connected \xE9"),
            "[2023-02-01 09:05:07]\tActiveOrvikService\tConnected \xE9\r\n");

  WriteAgentLog("127.0.0.1", "first", 0);
  WriteAgentLog("127.0.0.1", "second", 0);
  const std::string content = Read(FDir + "log.txt");
  // "[dddd-dd-dd dd:dd:dd]" with any digits, then the fixed rest of each line.
  const std::string shape = "[####-##-## ##:##:##]\t127.0.0.1\t";
  const std::string expected[] = {shape + "first\r\n", shape + "second\r\n"};
  ASSERT_EQ(content.size(), expected[0].size() + expected[1].size()) << content;
  const std::string pattern = expected[0] + expected[1];
  for (size_t i = 0; i < content.size(); ++i) {
    if (pattern[i] == '#') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(content[i]))) << content;
    } else {
      EXPECT_EQ(content[i], pattern[i]) << i << ": " << content;
    }
  }
}

TEST_F(AgentLogTest, ConcurrentWritersLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        WriteAgentLog("thread", "t" + std::to_string(t) + "-" + std::to_string(i), t % 2 ? 5 : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> messages = Messages(FDir + "log.txt");
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEntries));
  // Each thread's entries are all there, whole and in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : messages) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "t%d-%d", &t, &i), 2) << m;
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    EXPECT_EQ(i, next[t]++) << m;
  }
}

// The log is never written through a link: neither into the file a link names nor by making
// the target of a dangling one. A link or folder under the name loses the entry.
TEST_F(AgentLogTest, NothingIsWrittenThroughALink) {
  std::ofstream(FDir + "victim.txt") << "keep me";
  fs::create_symlink(FDir + "victim.txt", FDir + "log.txt");
  WriteAgentLog("src", "through a link", 5);
  EXPECT_EQ(Read(FDir + "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(FDir + "log.txt"));

  fs::remove(FDir + "log.txt");
  fs::create_symlink(FDir + "created-by-the-agent.txt", FDir + "log.txt");
  WriteAgentLog("src", "through a dangling link", 5);
  EXPECT_FALSE(fs::exists(FDir + "created-by-the-agent.txt"));

  fs::remove(FDir + "log.txt");
  WriteAgentLog("src", "a file again", 5);
  const std::vector<std::string> messages = Messages(FDir + "log.txt");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "a file again");
  // The entries lost meanwhile are counted.
  EXPECT_EQ(messages[1].rfind("2 log entries could not be written since ", 0), 0u);
  EXPECT_NE(messages[1].find(" (it is a symbolic link)"), std::string::npos) << messages[1];
}

// A log that would pass the size bound is kept as ".old" (one file, replaced each time) and a
// new one begun, so the two files never hold more than twice the bound.
TEST_F(AgentLogTest, ALogPastItsBoundIsKeptAsOldAndStartedAgain) {
  const TAgentLogBounds saved = AgentLogBounds();
  TAgentLogBounds small = saved;
  small.MaxBytes = 1000;
  SetAgentLogBounds(small);
  std::ofstream(FDir + "log.txt.old") << "the oldest lines";
  for (int i = 0; i < 100; ++i) WriteAgentLog("src", "entry " + std::to_string(i), 5);
  SetAgentLogBounds(saved);
  const std::vector<std::string> now = Messages(FDir + "log.txt");
  const std::vector<std::string> old = Messages(FDir + "log.txt.old");
  ASSERT_FALSE(now.empty());
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(now.back(), "entry 99");
  EXPECT_LE(fs::file_size(FDir + "log.txt"), 1000u);
  EXPECT_LE(fs::file_size(FDir + "log.txt.old"), 1000u);
  // The old file ends where the new one begins.
  EXPECT_EQ(std::stoi(old.back().substr(6)) + 1, std::stoi(now.front().substr(6)));
  EXPECT_EQ(Read(FDir + "log.txt.old").find("the oldest lines"), std::string::npos);

  // A link under the ".old" name is replaced, not written through.
  std::ofstream(FDir + "victim.txt") << "keep me";
  fs::remove(FDir + "log.txt.old");
  fs::create_symlink(FDir + "victim.txt", FDir + "log.txt.old");
  SetAgentLogBounds(small);
  for (int i = 0; i < 100; ++i) WriteAgentLog("src", "entry " + std::to_string(i), 5);
  SetAgentLogBounds(saved);
  EXPECT_EQ(Read(FDir + "victim.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(FDir + "log.txt.old"));
}

// Entries a caller can repeat at will: the first of each source is written, the rest counted;
// the count goes out as one line when the interval is over (or at the stop), and a flood that
// goes on gives one line per interval.
TEST_F(AgentLogTest, RepeatedEntriesAreCountedPerSourceAndInterval) {
  const TAgentLogBounds saved = AgentLogBounds();
  TAgentLogBounds bounds = saved;
  bounds.RepeatInterval = std::chrono::hours(1);
  SetAgentLogBounds(bounds);
  for (int i = 0; i < 500; ++i) WriteAgentLogCollapsed("10.0.0.1", "Connection rejected", 0);
  WriteAgentLogCollapsed("10.0.0.2", "Connection rejected", 0);
  for (int i = 0; i < 7; ++i) WriteAgentLogCollapsed("10.0.0.3", "Connection rejected", 0);
  FlushAgentLogRepeats();  // nothing is due within the hour
  EXPECT_EQ(Messages(FDir + "log.txt"), std::vector<std::string>(3, "Connection rejected"));

  // The interval is over: one count line for each source that repeated; the flood's entry
  // stays for the next interval, and goes once an interval passes without a repeat.
  bounds.RepeatInterval = std::chrono::milliseconds(0);
  SetAgentLogBounds(bounds);
  FlushAgentLogRepeats();
  FlushAgentLogRepeats();
  const std::string content = Read(FDir + "log.txt");
  EXPECT_NE(content.find("\t10.0.0.1\tConnection rejected (repeated 499 times since "),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("\t10.0.0.3\tConnection rejected (repeated 6 times since "),
            std::string::npos)
      << content;
  EXPECT_EQ(Messages(FDir + "log.txt").size(), 5u) << content;

  // At the stop every count goes out at once.
  bounds.RepeatInterval = std::chrono::hours(1);
  SetAgentLogBounds(bounds);
  fs::remove(FDir + "log.txt");
  for (int i = 0; i < 3; ++i) WriteAgentLogCollapsed("10.0.0.4", "Connection rejected", 0);
  FlushAgentLogRepeats(true);
  SetAgentLogBounds(saved);
  const std::vector<std::string> messages = Messages(FDir + "log.txt");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("Connection rejected (repeated 2 times since ", 0), 0u);
}

// Entries that differ only in a detail (a length) are counted together: the first is written
// as it is, and the count line names the group.
TEST_F(AgentLogTest, EntriesOfOneGroupAreCountedTogether) {
  const std::string group = "Invalid request packet received";
  for (int i = 0; i < 5; ++i) {
    WriteAgentLogCollapsed("10.0.0.5", group + " (length " + std::to_string(i) + ")", 0, group);
    WriteAgentLogCollapsed("10.0.0.5", group + " (wrong password?)", 0, group);
  }
  WriteAgentLogCollapsed("10.0.0.6", group + " (wrong password?)", 0, group);
  FlushAgentLogRepeats(true);
  const std::vector<std::string> messages = Messages(FDir + "log.txt");
  ASSERT_EQ(messages.size(), 3u) << Read(FDir + "log.txt");
  EXPECT_EQ(messages[0], group + " (length 0)");
  EXPECT_EQ(messages[1], group + " (wrong password?)");
  EXPECT_EQ(messages[2].rfind(group + " (repeated 9 times since ", 0), 0u) << messages[2];
  EXPECT_NE(Read(FDir + "log.txt").find("\t10.0.0.5\t" + group + " (repeated 9 times"),
            std::string::npos);
}

// A crowd of sources, by the scope of its kind of line: which entries are written at once and
// which count lines follow. Every kind of line writes at most 32 first lines an interval across
// all its sources, the refused management requests (NamedSource) by a bound of their own; the
// rest are counted in one line with the number of addresses, also beyond the sources a kind
// tracks. A line of another kind from a new source is never hidden by the crowd, whatever the
// crowd filled.
TEST_F(AgentLogTest, ACrowdOfSourcesLeavesAFewLinesAndHidesNoOtherKind) {
  const TAgentLogBounds saved = AgentLogBounds();
  const std::string agent = AgentSettings()->ServiceName;
  const std::string g = "Invalid request packet received";
  constexpr int kFirstLines = 32;
  struct Case {
    const char* name;
    TRepeatScope scope;
    std::size_t maxSources;
    int sources;
    // Expected, besides the other kind's line: the number of lines written at once (each with
    // a source of the crowd), and the count lines' heads.
    int written;
    std::vector<std::string> counts;
  } cases[] = {
      {"a few sources: a count line each",
       TRepeatScope::Source,
       1024,
       3,
       3,
       {"10.0.0.1\t" + g + " (repeated 2 times since ", "10.0.0.2\t" + g + " (repeated 2 times",
        "10.0.0.3\t" + g + " (repeated 2 times"}},
      {"a crowd: one count line",
       TRepeatScope::Source,
       1024,
       6,
       6,
       {agent + "\t" + g + " (repeated 12 times from 6 addresses since "}},
      {"beyond the first-line bound: counted with the addresses",
       TRepeatScope::Source,
       1024,
       40,
       kFirstLines,
       {agent + "\t" + g + " (repeated 88 times from 40 addresses since "}},
      {"beyond the tracked sources: one count line still",
       TRepeatScope::Source,
       64,
       100,
       kFirstLines,
       {agent + "\t" + g + " (repeated 268 times from 100 addresses since "}},
      {"beyond the addresses told apart: a lower bound",
       TRepeatScope::Source,
       2,
       100,
       kFirstLines,
       {agent + "\t" + g + " (repeated 268 times from more than 64 addresses since "}},
      {"named sources: a bound of their own, then counted with the addresses",
       TRepeatScope::NamedSource,
       64,
       100,
       kFirstLines,
       {agent + "\t" + g + " (repeated 268 times from 100 addresses since "}},
      {"the agent's state: the first entry, then one count",
       TRepeatScope::Agent,
       64,
       100,
       1,
       {agent + "\t" + g + " (repeated 299 times from 100 addresses since "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAgentLogBounds bounds = saved;
    bounds.RepeatInterval = std::chrono::hours(1);
    bounds.MaxSources = c.maxSources;
    bounds.MaxCountLines = 4;
    SetAgentLogBounds(bounds);
    fs::remove(FDir + "log.txt");
    for (int n = 0; n < 3; ++n) {
      for (int i = 1; i <= c.sources; ++i) {
        WriteAgentLogCollapsed("10.0.0." + std::to_string(i), g + " (length 9)", 0, g, c.scope);
      }
    }
    WriteAgentLogCollapsed("10.9.9.9", "\"QUIT\" is not allowed (600)", 2, {},
                           TRepeatScope::NamedSource);
    const std::vector<std::string> before = Lines(FDir + "log.txt");
    FlushAgentLogRepeats(true);
    const std::vector<std::string> after = Lines(FDir + "log.txt");
    const std::string content = Read(FDir + "log.txt");
    ASSERT_EQ(before.size(), static_cast<std::size_t>(c.written) + 1) << content;
    EXPECT_EQ(before.back(), "10.9.9.9\t\"QUIT\" is not allowed (600)");
    for (int i = 0; i < c.written; ++i) {
      EXPECT_EQ(before[i].rfind("10.0.0.", 0), 0u) << before[i];
      EXPECT_EQ(before[i].substr(before[i].find('\t') + 1), g + " (length 9)");
    }
    ASSERT_EQ(after.size(), before.size() + c.counts.size()) << content;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      EXPECT_EQ(after[before.size() + i].rfind(c.counts[i], 0), 0u) << content;
    }
  }
  SetAgentLogBounds(saved);
}

// A flood that goes on writes no first lines again, only its count each interval; a source that
// repeated nothing in an interval is forgotten, and its next entry is written again.
TEST_F(AgentLogTest, ACrowdThatGoesOnGivesOneCountLineAnInterval) {
  const TAgentLogBounds saved = AgentLogBounds();
  TAgentLogBounds bounds = saved;
  bounds.MaxCountLines = 4;
  const std::string g = "Connection rejected";
  const auto interval = [&](std::chrono::milliseconds length) {
    bounds.RepeatInterval = length;
    SetAgentLogBounds(bounds);
  };
  const auto crowd = [&](int first, int last) {
    for (int i = first; i <= last; ++i) WriteAgentLogCollapsed("10.0.1." + std::to_string(i), g, 0);
  };
  interval(std::chrono::hours(1));
  crowd(1, 6);
  crowd(1, 6);
  interval(std::chrono::milliseconds(0));
  FlushAgentLogRepeats();  // 6 first lines, one count of 6
  interval(std::chrono::hours(1));
  crowd(1, 7);  // 10.0.1.7 is new
  interval(std::chrono::milliseconds(0));
  FlushAgentLogRepeats();  // 10.0.1.7 repeated nothing: forgotten
  interval(std::chrono::hours(1));
  crowd(1, 1);
  crowd(7, 7);
  FlushAgentLogRepeats(true);
  SetAgentLogBounds(saved);
  const std::vector<std::string> lines = Lines(FDir + "log.txt");
  const std::string content = Read(FDir + "log.txt");
  ASSERT_EQ(lines.size(), 11u) << content;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i], "10.0.1." + std::to_string(i + 1) + "\t" + g);
  const std::string agent = AgentSettings()->ServiceName + "\t";
  EXPECT_EQ(lines[6].rfind(agent + g + " (repeated 6 times from 6 addresses since ", 0), 0u);
  EXPECT_EQ(lines[7], "10.0.1.7\t" + g);
  EXPECT_EQ(lines[8].rfind(agent + g + " (repeated 6 times from 6 addresses since ", 0), 0u);
  EXPECT_EQ(lines[9], "10.0.1.7\t" + g);
  EXPECT_EQ(lines[10].rfind("10.0.1.1\t" + g + " (repeated 1 times since ", 0), 0u);
}

// A crowd that grows by a few new addresses every interval while the old ones go on: the
// sources tracked by name stay within the bound, however many intervals it lasts.
TEST_F(AgentLogTest, AGrowingCrowdIsTrackedWithinTheBound) {
  const TAgentLogBounds saved = AgentLogBounds();
  TAgentLogBounds bounds = saved;
  bounds.MaxSources = 4;
  bounds.MaxFirstLines = 2;
  const auto interval = [&](std::chrono::milliseconds length) {
    bounds.RepeatInterval = length;
    SetAgentLogBounds(bounds);
  };
  int crowd = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    interval(std::chrono::hours(1));
    crowd += 2;
    for (int n = 0; n < 2; ++n) {
      for (int i = 1; i <= crowd; ++i) {
        WriteAgentLogCollapsed("10.0.2." + std::to_string(i), "Connection rejected", 0);
      }
    }
    EXPECT_LE(AgentLogTrackedSources(), bounds.MaxSources + bounds.MaxFirstLines);
    interval(std::chrono::milliseconds(0));
    FlushAgentLogRepeats();
  }
  FlushAgentLogRepeats(true);
  SetAgentLogBounds(saved);
}

// A rename to ".old" that fails (a folder planted under that name) loses no entry: the log
// goes on growing, and one line in it and on standard error says why. Once the rename works
// again the log is kept as ".old" as before.
TEST_F(AgentLogTest, ARotationThatFailsKeepsLoggingAndSaysWhyOnce) {
  const TAgentLogBounds saved = AgentLogBounds();
  TAgentLogBounds small = saved;
  small.MaxBytes = 1000;
  fs::create_directory(FDir + "log.txt.old");
  SetAgentLogBounds(small);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) WriteAgentLog("src", "entry " + std::to_string(i), 5);
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> messages = Messages(FDir + "log.txt");
  const std::string why =
      "The log cannot be renamed to " + FDir + "log.txt.old (Is a directory): it goes on growing "
      "past 1000 bytes";
  ASSERT_EQ(messages.size(), 101u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), why), 1) << Read(FDir + "log.txt");
  EXPECT_EQ(messages.back(), "entry 99");
  EXPECT_EQ(said, why + "\n");
  EXPECT_TRUE(fs::is_empty(FDir + "log.txt.old"));

  fs::remove(FDir + "log.txt.old");
  WriteAgentLog("src", "after", 5);
  SetAgentLogBounds(saved);
  EXPECT_EQ(Messages(FDir + "log.txt"), std::vector<std::string>{"after"});
  EXPECT_EQ(Messages(FDir + "log.txt.old").size(), 101u);
}

// A log that cannot be written (a folder under its name; the file size limit, as on a full
// disk) is said on standard error when it begins to fail and when it is written again, not at
// every entry; the first entry written again is followed by how many were lost.
TEST_F(AgentLogTest, ALogThatCannotBeWrittenIsSaidOnceOnStandardError) {
  const std::string log = FDir + "log.txt";
  const std::string lost = "Cannot write the log " + log +
                           ": Is a directory. Log entries are lost until it can be written.\n";
  const std::string again =
      "The log " + log + " is written again; 2 log entries could not be written since ";
  fs::create_directory(log);
  ::testing::internal::CaptureStderr();
  WriteAgentLog("src", "lost", 5);
  WriteAgentLog("src", "lost", 5);
  fs::remove(log);
  WriteAgentLog("src", "back", 5);
  WriteAgentLog("src", "and on", 5);
  // Each change of state is said again.
  fs::remove(log);
  fs::create_directory(log);
  WriteAgentLog("src", "lost", 5);
  WriteAgentLog("src", "lost", 5);
  fs::remove(log);
  WriteAgentLog("src", "back", 5);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(std::count(said.begin(), said.end(), '\n'), 4) << said;
  EXPECT_EQ(said.rfind(lost, 0), 0u) << said;
  EXPECT_EQ(said.find(again), lost.size()) << said;
  EXPECT_NE(said.find(" (Is a directory).\n" + lost + again), std::string::npos) << said;
  const std::vector<std::string> messages = Messages(log);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "back");
  EXPECT_EQ(messages[1].rfind("2 log entries could not be written since ", 0), 0u);

  // A write that fails part way leaves no torn line.
  fs::remove(log);
  WriteAgentLog("src", "before", 5);
  {
    test::FileSizeLimit limit(fs::file_size(log) + 10);
    for (int i = 0; i < 3; ++i) WriteAgentLog("src", "lost " + std::to_string(i), 5);
  }
  WriteAgentLog("src", "again", 5);
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"before", "again",
                                                     Messages(log).back()}));
  EXPECT_EQ(Messages(log).back().rfind("3 log entries could not be written since ", 0), 0u);
  EXPECT_NE(Messages(log).back().find(" (File too large)"), std::string::npos);
  EXPECT_EQ(Read(log).find("]["), std::string::npos) << Read(log);
}

// At start the logs that cannot be written are named on standard error; nothing is made.
TEST_F(AgentLogTest, TheStartCheckNamesALogThatCannotBeWritten) {
  ::testing::internal::CaptureStderr();
  CheckAgentLogs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(FDir + "log.txt"));

  Use([&](TAgentSettings& s) {
    s.BadLogFile = FDir + "missing/bad.txt";
    s.OkLogFile = "ok.txt";
  });
  fs::create_directory(FDir + "ok.txt");
  ::testing::internal::CaptureStderr();
  CheckAgentLogs();
  CheckAgentLogs();  // said already
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Cannot write the log " + FDir + "missing/bad.txt: No such file or directory. Log "
            "entries are lost until it can be written.\n"
            "Cannot write the log " + FDir + "ok.txt: it is not a regular file. Log entries are "
            "lost until it can be written.\n");
  // The first entry that fails is not said again.
  ::testing::internal::CaptureStderr();
  WriteAgentLog("src", "lost", 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(AgentLogTest, MessageNameCarriesTheAgentKindAndTheProgramFolder) {
  SetProgramFolder("/opt/agent");
  EXPECT_EQ(ProgramFolder(), "/opt/agent/");
  EXPECT_EQ(AgentMessageName(), "ActiveOrvikAgentMessage/opt/agent/");
  TSettingsLayout passive = ActiveSettingsLayout();
  passive.Kind = TAgentKind::Passive;
  SetSettingsLayout(passive);
  EXPECT_EQ(AgentMessageName(), "OrvikAgentMessage/opt/agent/");
  SetSettingsLayout(ActiveSettingsLayout());
  SetProgramFolder(FDir);
}

TEST_F(AgentLogTest, HelpFileFallsBackToTheParentFolder) {
  EXPECT_EQ(HelpFileName(), FDir + "../vireon.chm");
  std::ofstream(FDir + "vireon.chm") << "x";
  EXPECT_EQ(HelpFileName(), FDir + "vireon.chm");
}

TEST(VirtualizationTest, SwitchingOffSucceedsAndOnFails) {
  EXPECT_TRUE(DisableVirtualization());
  EXPECT_FALSE(SetVirtualization(true));
}

}  // namespace
}  // namespace orvik
