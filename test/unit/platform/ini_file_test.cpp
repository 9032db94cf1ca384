#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/proc.h"
#include "support/test_util.h"

namespace orvik::platform {
namespace {

using test::Utf16File;

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeFolder(test::Reach::Owner); }
  // Puts the file in a new folder of the test's own, made where reach asks and with mode (the
  // folder made before is removed).
  void MakeFolder(test::Reach reach, mode_t mode = 0700) {
    FFolder.emplace("ini_test", reach, mode);
    FDir = FFolder->Path();
    FName = FDir + "/orvik.ini";
  }

  void Put(const std::string& content) { std::ofstream(FName, std::ios::binary) << content; }
  std::string Get() const {
    std::string content;
    EXPECT_TRUE(ReadWholeFile(FName, content));
    return content;
  }

  std::optional<test::TempDir> FFolder;
  std::string FDir;
  std::string FName;
};

TEST_F(IniFileTest, ReadsKeysWithoutRegardToCaseAndTellsMissingFromEmpty) {
  Put("; comment\r\nstray=before any section\r\n[Active_Basic]\r\n  vrHost = server.lan  \r\n"
      "Comment=\r\nQuoted=\"  spaced  \"\r\nOne='x\r\nnoequals\r\n\r\n[Other]\nkey=other\n"
      "[active_basic]\r\nvrHost=second section ignored\r\n");
  TIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("ACTIVE_BASIC", "VRHOST", "def"), "server.lan");
  EXPECT_EQ(ini.ReadString("Active_Basic", "Comment", "def"), "");
  EXPECT_EQ(ini.ReadString("Active_Basic", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("NoSection", "vrHost", "def"), "def");
  EXPECT_EQ(ini.ReadString("Active_Basic", "Quoted", ""), "  spaced  ");
  EXPECT_EQ(ini.ReadString("Active_Basic", "One", ""), "'x");  // no closing quote: kept
  EXPECT_FALSE(ini.ValueExists("Active_Basic", "noequals"));
  EXPECT_FALSE(ini.ValueExists("Active_Basic", "stray"));
  EXPECT_EQ(ini.ReadString("other", "KEY", ""), "other");  // LF-only lines
  EXPECT_TRUE(ini.SectionExists("OTHER"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Active_Basic", "Other"}));
  EXPECT_EQ(ini.ReadSection("active_basic"),
            (std::vector<std::string>{"vrHost", "Comment", "Quoted", "One"}));
}

TEST_F(IniFileTest, MissingFileReadsDefaults) {
  TIniFile ini(FDir + "/absent.ini");
  EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("s", "k", 7), 7);
  EXPECT_FALSE(ini.SectionExists("s"));
}

TEST(IniIntegerTest, StrictAndLooseConversions) {
  struct Case {
    const char* text;
    bool strictOk;
    int32_t strict;
    int32_t loose;
  };
  const Case cases[] = {
      {"1055", true, 1055, 1055},
      {"-5", true, -5, -5},
      {"+12", true, 12, 12},
      {"$41F", true, 1055, 0},
      {"0x41f", true, 1055, 0},
      {"0X41F", true, 1055, 0},
      {"$FFFFFFFF", true, -1, 0},
      {"-$10", true, -16, 0},
      {"2147483647", true, 2147483647, 2147483647},
      {"-2147483648", true, INT32_MIN, INT32_MIN},
      {"2147483648", false, 0, INT32_MIN},  // loose wraps like the system's accumulator
      {"$100000000", false, 0, 0},
      {"12abc", false, 0, 12},
      {"abc", false, 0, 0},
      {"yes", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {"$", false, 0, 0},
      {"0x", false, 0, 0},
      {"1 2", false, 0, 1},
  };
  for (const Case& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryParseProfileInteger(c.text, v), c.strictOk) << c.text;
    if (c.strictOk) {
      EXPECT_EQ(v, c.strict) << c.text;
    }
    EXPECT_EQ(ParseProfileIntLoose(c.text), c.loose) << c.text;
  }
}

TEST_F(IniFileTest, IntegerBooleanAndProfileIntReads) {
  Put("[s]\r\nPort=abc\r\nHex=$41F\r\nOn=1\r\nOff=0\r\nYes=yes\r\nTwo=2\r\nEmpty=\r\n"
      "Lead=42x\r\n");
  TIniFile ini(FName);
  EXPECT_EQ(ini.ReadInteger("s", "Port", 1055), 1055);
  EXPECT_EQ(ini.ReadInteger("s", "Hex", 0), 1055);
  EXPECT_EQ(ini.ReadInteger("s", "Empty", 9), 9);
  EXPECT_TRUE(ini.ReadBool("s", "On", false));
  EXPECT_FALSE(ini.ReadBool("s", "Off", true));
  EXPECT_TRUE(ini.ReadBool("s", "Yes", true));  // not a number: the default
  EXPECT_FALSE(ini.ReadBool("s", "Yes", false));
  EXPECT_TRUE(ini.ReadBool("s", "Two", false));
  EXPECT_EQ(ini.ReadProfileInt("s", "Lead", 5), 42);
  EXPECT_EQ(ini.ReadProfileInt("s", "Port", 5), 0);   // present but no digits
  EXPECT_EQ(ini.ReadProfileInt("s", "Empty", 5), 5);  // empty counts as missing
  EXPECT_EQ(ini.ReadProfileInt("s", "None", 5), 5);
}

TEST_F(IniFileTest, WritesCreateReplaceAndDeleteKeepingOtherLines) {
  Put("; kept comment\r\n[Basic]\r\nPORT=1\r\nOther=x\r\n\r\n[Window]\r\nLeft=10\r\n");
  TIniFile ini(FName);
  ini.WriteInteger("basic", "Port", 1055);  // existing key: stored spelling stays
  ini.WriteString("Basic", "Comment", "hello");
  ini.WriteBool("NewSection", "Flag", true);
  EXPECT_EQ(Get(),
            "; kept comment\r\n[Basic]\r\nPORT=1055\r\nOther=x\r\nComment=hello\r\n\r\n"
            "[Window]\r\nLeft=10\r\n\r\n[NewSection]\r\nFlag=1\r\n");
  ini.DeleteKey("BASIC", "other");
  ini.EraseSection("window");
  EXPECT_FALSE(ini.ValueExists("Basic", "Other"));
  EXPECT_FALSE(ini.SectionExists("Window"));
  EXPECT_EQ(ini.ReadInteger("Basic", "Port", 0), 1055);
  EXPECT_TRUE(ini.ReadBool("NewSection", "Flag", false));

  TIniFile fresh(FDir + "/new.ini");
  fresh.WriteString("A", "k", "v");
  EXPECT_EQ(fresh.ReadString("a", "K", ""), "v");
}

// An editor's UTF-8 byte-order mark does not hide the first section and survives a rewrite; a
// mark anywhere else is text like any other.
TEST_F(IniFileTest, AByteOrderMarkBeforeTheFirstSectionIsSkippedAndKept) {
  Put("\xEF\xBB\xBF[Basic]\r\nPort=1\r\n[Other]\r\nk=\xEF\xBB\xBFv\r\n");
  TIniFile ini(FName);
  EXPECT_EQ(ini.ReadInteger("Basic", "Port", 0), 1);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Basic", "Other"}));
  EXPECT_EQ(ini.ReadString("Other", "k", ""), "\xEF\xBB\xBFv");
  ini.WriteInteger("Basic", "Port", 2);
  EXPECT_EQ(Get(), "\xEF\xBB\xBF[Basic]\r\nPort=2\r\n[Other]\r\nk=\xEF\xBB\xBFv\r\n");
}

// A file saved as "Unicode" reads as the ANSI text the agent works with ("?" for a character the
// code page lacks); a write keeps the encoding, changes only its own line and leaves the other
// lines as they were, characters outside the code page included.
TEST_F(IniFileTest, AUtf16FileReadsAsAnsiTextAndARewriteKeepsItsEncoding) {
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    Put(
        Utf16File(u"; \u65E5\u672C\u8A9E\r\n[Basic]\r\nPort=1055\nComment=Caf\u00E9 \u65E5\r\n"
                  u"[\u00C9t\u00E9]\r\nk=v",
                  bigEndian));
    TIniFile ini(FName);
    EXPECT_EQ(ini.ReadInteger("basic", "PORT", 0), 1055);
    EXPECT_EQ(ini.ReadString("Basic", "Comment", ""), "Caf\xE9 ?");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Basic", "\xC9t\xE9"}));
    EXPECT_EQ(ini.ReadString("\xE9T\xC9", "k", ""), "v");

    ini.WriteInteger("Basic", "Port", 2);
    ini.WriteString("Basic", "Comment", "Caf\xE9 ?");  // the value as read: the line stays
    ini.WriteString("Basic", "Name", "\xE9t\xE9 \x80");
    ini.WriteString("Info", "Version", "1");
    EXPECT_EQ(Get(), Utf16File(u"; \u65E5\u672C\u8A9E\r\n[Basic]\r\nPort=2\n"
                               u"Comment=Caf\u00E9 \u65E5\r\nName=\u00E9t\u00E9 \u20AC\r\n"
                               u"[\u00C9t\u00E9]\r\nk=v\r\n\r\n[Info]\r\nVersion=1\r\n",
                               bigEndian));
    EXPECT_EQ(ini.ReadString("Basic", "Name", ""), "\xE9t\xE9 \x80");
  }
}

// A rewrite keeps every line's bytes and its own line end (CR LF, LF, a lone CR, none at the end
// of the file), and a last odd byte of a UTF-16 file stays last; a line the agent adds ends as
// most lines of the file end (CR LF when none has an end), and a last line without an end gets
// that end only when a line is added after it.
TEST_F(IniFileTest, ARewriteKeepsEachLinesEndAndAddedLinesTakeTheFilesOwn) {
  struct Case {
    const char* name;
    std::string before;
    bool addLines;  // Timeout=5 in [Basic] and a new section besides the change of Port
    std::string after;
  };
  const std::string odd = "A";
  const Case cases[] = {
      {"LF", "; c\n[Basic]\nPort=1\n\n[Other]\nk=v\n", true,
       "; c\n[Basic]\nPort=2\nTimeout=5\n\n[Other]\nk=v\n\n[Info]\nVersion=1\n"},
      {"CR LF", "; c\r\n[Basic]\r\nPort=1\r\n[Other]\r\nk=v\r\n", true,
       "; c\r\n[Basic]\r\nPort=2\r\nTimeout=5\r\n[Other]\r\nk=v\r\n\r\n[Info]\r\n"
       "Version=1\r\n"},
      {"mixed, most LF", "[Basic]\r\nPort=1\n\n[Other]\rk=v\n", true,
       "[Basic]\r\nPort=2\nTimeout=5\n\n[Other]\rk=v\n\n[Info]\nVersion=1\n"},
      {"mixed, CR LF first of equals", "[Basic]\r\nPort=1\n[Other]\r\nk=v\n", true,
       "[Basic]\r\nPort=2\nTimeout=5\r\n[Other]\r\nk=v\n\r\n[Info]\r\nVersion=1\r\n"},
      {"LF CR stays LF CR", "[Basic]\n\rPort=1\n\r[Other]\n\rk=v\n\r", true,
       "[Basic]\n\rPort=2\nTimeout=5\n\r[Other]\n\rk=v\n\r[Info]\nVersion=1\n"},
      {"no final line end, change only", "; c\n[Basic]\nX=0\nPort=1", false,
       "; c\n[Basic]\nX=0\nPort=2"},
      {"no final line end, lines added", "[Basic]\nPort=1\n[Other]\nk=v", true,
       "[Basic]\nPort=2\nTimeout=5\n[Other]\nk=v\n\n[Info]\nVersion=1\n"},
      {"empty file", "", true, "[Basic]\r\nPort=2\r\nTimeout=5\r\n\r\n[Info]\r\nVersion=1\r\n"},
      {"UTF-8 mark, LF", "\xEF\xBB\xBF[Basic]\nPort=1\n", false, "\xEF\xBB\xBF[Basic]\nPort=2\n"},
      {"UTF-16 LE, LF", Utf16File(u"; c\n[Basic]\nPort=1\n[Other]\nk=v\n"), true,
       Utf16File(u"; c\n[Basic]\nPort=2\nTimeout=5\n[Other]\nk=v\n\n[Info]\nVersion=1\n")},
      {"UTF-16 BE, LF, no final line end", Utf16File(u"[Basic]\nPort=1", true), false,
       Utf16File(u"[Basic]\nPort=2", true)},
      {"UTF-16 LE, odd last byte", Utf16File(u"[Basic]\r\nPort=1\r\n") + odd, true,
       Utf16File(u"[Basic]\r\nPort=2\r\nTimeout=5\r\n\r\n[Info]\r\nVersion=1\r\n") + odd},
      {"UTF-16 BE, LF, odd last byte, no final line end", Utf16File(u"[Basic]\nPort=1", true) + odd,
       false, Utf16File(u"[Basic]\nPort=2", true) + odd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.before);
    TIniFile ini(FName);
    ini.Update([&](TIniDocument& doc) {
      doc.WriteInteger("Basic", "Port", 2);
      doc.WriteString("Basic", "Port", "2");  // unchanged: the line stays as it is
      if (c.addLines) {
        doc.WriteInteger("Basic", "Timeout", 5);
        doc.WriteInteger("Info", "Version", 1);
      }
    });
    EXPECT_EQ(Get(), c.after);
    EXPECT_EQ(ini.ReadInteger("Basic", "Port", 0), 2);
  }
}

// Zero bytes without a byte-order mark (UTF-16 saved without one, or no text at all): a rewrite
// would break the file's line structure, so the write is refused and the file stays as it was.
TEST_F(IniFileTest, AFileWithZeroBytesAndNoByteOrderMarkIsNotRewritten) {
  const std::string content = Utf16File(u"[Basic]\r\nPort=1\r\n").substr(2);
  Put(content);
  TIniFile ini(FName);
  try {
    ini.WriteString("AgentInfo", "Name", "x");
    ADD_FAILURE() << "write succeeded";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to write to " + FName +
                  ": the file holds bytes of value zero (0x00) and no byte-order mark, so it "
                  "is no text the agent can rewrite (save it as ANSI, UTF-8 or UTF-16 with a "
                  "byte-order mark)");
    EXPECT_EQ(e.SysError(), 0);
  }
  EXPECT_EQ(Get(), content);
}

TEST_F(IniFileTest, RejectsWritesThatWouldChangeTheFileStructure) {
  Put("[Basic]\r\nComment=old\r\n");
  TIniFile ini(FName);
  const std::pair<const char*, const char*> bad[] = {
      {"Comment", "a\r\n[Basic]\r\nvrHost=evil"},
      {"Comment", "line\nbreak"},
      {"Com=ment", "x"},
      {"", "x"},
      {"[key", "x"},
  };
  for (const auto& [key, value] : bad) {
    try {
      ini.WriteString("Basic", key, value);
      ADD_FAILURE() << "accepted key " << key;
    } catch (const EIniFileException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Unable to write to " + FName + ": ", 0), 0u)
          << e.what();
      EXPECT_EQ(e.SysError(), 0);
    }
  }
  EXPECT_THROW(ini.WriteString("Bad]Section", "k", "v"), EIniFileException);
  EXPECT_EQ(Get(), "[Basic]\r\nComment=old\r\n");
}

TEST_F(IniFileTest, WriteIntoMissingFolderReportsTheFileAndTheReason) {
  const std::string name = FDir + "/no/such/folder/orvik.ini";
  try {
    TIniFile(name).WriteString("Basic", "k", "v");
    ADD_FAILURE() << "write succeeded";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + name + ": No such file or directory");
    EXPECT_EQ(e.SysError(), ENOENT);
  }
}

// A file the write creates is for its owner alone, whatever the umask; a rewrite keeps the
// owner, group and mode of the file it replaces (giving the file to another owner takes root);
// no temporary file is left behind.
TEST_F(IniFileTest, ANewFileIsPrivateAndARewriteKeepsOwnerGroupAndMode) {
  const mode_t umaskBefore = ::umask(0);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    ::unlink(FName.c_str());
    TIniFile(FName).WriteString("Basic", "Data2", "AB12");
    struct stat st;
    ASSERT_EQ(::stat(FName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ::umask(umaskBefore);

  const bool root = ::geteuid() == 0;
  const struct {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {{::geteuid(), ::getegid(), 0644},
               {::geteuid(), ::getegid(), 0400},
               {root ? 65534u : ::geteuid(), root ? 65534u : ::getegid(), 0640},
               {root ? 65534u : ::geteuid(), root ? 0u : ::getegid(), 0660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid) + " " +
                 std::to_string(c.mode));
    Put("[Basic]\r\n");
    ASSERT_EQ(::chown(FName.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(FName.c_str(), c.mode), 0);
    TIniFile(FName).WriteString("Basic", "k", "v");
    struct stat st;
    ASSERT_EQ(::stat(FName.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(Get(), "[Basic]\r\nk=v\r\n");
  }
  EXPECT_EQ(test::EntriesIn(FDir), 1u);
}

// A process that may not give the new file the old one's group (a user who is not a member of
// it) leaves the file as it was, and the error says why.
TEST_F(IniFileTest, AnOwnerThatCannotBeKeptLeavesTheFileAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's file";
  constexpr uid_t kUser = 65534;
  MakeFolder(test::Reach::EveryUser, 0777);  // the user writes the new file beside it
  Put("[Basic]\r\nk=old\r\n");
  ASSERT_EQ(::chown(FName.c_str(), kUser, 0), 0);
  ASSERT_EQ(::chmod(FName.c_str(), 0640), 0);
  // The write runs in a child that has become that user, without the file's group.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    std::string said = "no error";
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
      said = "cannot become the user";
    } else {
      try {
        TIniFile(FName).WriteString("Basic", "k", "new");
      } catch (const EIniFileException& e) {
        said = e.what() + std::string(" / ") + std::to_string(e.SysError());
      }
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(said, "Unable to write to " + FName +
                      ": the file's owner (user 65534, group 0) cannot be kept: Operation not "
                      "permitted; the file is left as it was / " +
                      std::to_string(EPERM));
  EXPECT_EQ(Get(), "[Basic]\r\nk=old\r\n");
  struct stat st;
  ASSERT_EQ(::stat(FName.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::EntriesIn(FDir), 1u);
}

TEST_F(IniFileTest, WriteThroughASymbolicLinkKeepsTheLink) {
  fs::create_directory(FDir + "/real");
  std::ofstream(FDir + "/real/orvik.ini", std::ios::binary) << "[Basic]\r\n";
  fs::create_symlink("real/orvik.ini", FName);
  TIniFile(FName).WriteString("Basic", "k", "v");
  EXPECT_TRUE(fs::is_symlink(FName));
  EXPECT_EQ(TIniFile(FDir + "/real/orvik.ini").ReadString("Basic", "k", ""), "v");
}

TEST_F(IniFileTest, ConcurrentWritersLoseNoKeyAndReadersSeeWholeFiles) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::string initial;
  for (int t = 0; t < kThreads; ++t) initial += "[T" + std::to_string(t) + "]\r\n";
  Put(initial + "[Marker]\r\nend=1\r\n");
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done) {
      // Every version of the file written below ends with the marker section.
      std::string content;
      const std::string marker = "[Marker]\r\nend=1\r\n";
      if (ReadWholeFile(FName, content) &&
          (content.size() < marker.size() ||
           content.compare(content.size() - marker.size(), marker.size(), marker) != 0)) {
        ++badReads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      TIniFile ini(FName);
      for (int k = 0; k < kKeys; ++k) {
        ini.WriteInteger("T" + std::to_string(t), "K" + std::to_string(k), k);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  TIniDocument doc = TIniFile(FName).Snapshot();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(doc.ReadInteger("T" + std::to_string(t), "K" + std::to_string(k), -1), k);
    }
  }
  EXPECT_EQ(badReads, 0);
}

TEST(IniNamesTest, CaseFoldingCoversWindows1252Letters) {
  EXPECT_TRUE(ProfileNamesEqual("Misc", "mISC"));
  EXPECT_TRUE(ProfileNamesEqual("\xC9t\xE9", "\xE9T\xC9"));  // Été / été
  EXPECT_TRUE(ProfileNamesEqual("\x8A", "\x9A"));            // Š / š
  EXPECT_FALSE(ProfileNamesEqual("\xD7", "\xF7"));           // × and ÷ are not letters
  EXPECT_FALSE(ProfileNamesEqual("Misc", "Misc "));
}

}  // namespace
}  // namespace orvik::platform
