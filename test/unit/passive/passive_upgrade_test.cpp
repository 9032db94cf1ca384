// The upload pieces both agents share (command check, upload file, digest, install script,
// configuration program) and the passive agent's upload object.
#include "passive/passive_upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/agent_log.h"
#include "peer/peer_crypto.h"
#include "support/proc.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

TEST(UploadCommand, SizesNamesAndStampsAreChecked) {
  struct Case {
    const char* command;
    std::string params;
    bool trim;
    std::string reply;  // empty: accepted
  };
  const Case cases[] = {
      {"UpgradeCode", "51201\n14122026103000\norvik", false, ""},
      {"UpgradeCode", "20971519\n14122026103000\nORVIK", false, ""},
      {"UpgradeCode", "60000\n14122026103000\norvik.exe", false, ""},
      {"UpgradeCode", "51200\n14122026103000\norvik", false, "501\nWrong FileSize value"},
      {"UpgradeCode", "20971520\n14122026103000\norvik", false, "501\nWrong FileSize value"},
      {"UpgradeCode", "-60000\n14122026103000\norvik", false, "501\nWrong FileSize value"},
      {"UpgradeCode", "99999999999999999999\n14122026103000\norvik", false,
       "501\nWrong FileSize value"},
      {"UpgradeCode", "6e4\n14122026103000\norvik", false, "501\nWrong FileSize value"},
      {"UpgradeCode", "60000\n14122026103000\norvik_active", false,
       "501\nInvalid file name. Expected orvik"},
      // The name is checked before the size.
      {"UpgradeCode", "1\n14122026103000\nother", false, "501\nInvalid file name. Expected orvik"},
      {"UpgradeOrvikCfg", "60000\n14122026103000\nOrvik_Cfg.EXE", false, ""},
      {"UpgradeOrvikCfg", "60000\n14122026103000\norvik", false,
       "501\nInvalid file name. Expected orvik_cfg"},
      {"UpgradeCode", " 60000 \r\n 14122026103000\r\n orvik \r", true, ""},
      {"UpgradeCode", "60000\n141\norvik", false, "300\ninvalid date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    TUploadRequest request;
    EXPECT_EQ(CheckUploadCommand(c.command, c.params, "Orvik", c.trim, request), c.reply);
    if (c.reply.empty()) {
      EXPECT_EQ(request.Cfg, std::string(c.command) == "UpgradeOrvikCfg");
      EXPECT_GE(request.Size, kMinUploadSize);
    }
  }
}

class UploadFileTest : public ::testing::Test {
 protected:
  TUploadRequest Request(std::int64_t size, bool cfg = false) {
    TUploadRequest r;
    r.Size = size;
    r.Cfg = cfg;
    r.Date = 46370.4375;  // 14.12.2026 10:30:00
    return r;
  }
  test::TempDir dir{"upload-file"};
};

TEST_F(UploadFileTest, DataAndTrailerAreToldApartWhereverTheReadsEnd) {
  const std::string data = Bytes(60000);
  // The last read carries the trailer too; or it ends exactly at the file's end.
  for (std::size_t cut : {std::size_t{60000}, std::size_t{59990}}) {
    SCOPED_TRACE(cut);
    TUploadFile file(dir.Path(), "orvik$.upd");
    file.Begin(Request(60000));
    std::string first = data.substr(0, cut);
    EXPECT_FALSE(file.Feed(first) && cut < 60000);
    EXPECT_TRUE(first.empty());
    std::string second = data.substr(cut) + "TRAILER";
    EXPECT_TRUE(file.Feed(second));
    EXPECT_EQ(second, "TRAILER");
    EXPECT_EQ(file.Finish(), peer::Digest(peer::Hash::Md5, data));
    EXPECT_EQ(ReadFile(dir.File("orvik$.upd")), data);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("orvik$.upd").c_str(), &st), 0);
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 10;
    t.tm_min = 30;
    t.tm_isdst = -1;
    EXPECT_EQ(st.st_mtime, std::mktime(&t));
  }
}

TEST_F(UploadFileTest, AStaleFileIsReplacedButALinkInItsPlaceIsRefused) {
  dir.Write("orvik$.upd", "stale");
  TUploadFile file(dir.Path(), "orvik$.upd");
  file.Begin(Request(60000));
  std::string data = Bytes(10);
  file.Feed(data);
  file.Finish();
  EXPECT_EQ(ReadFile(dir.File("orvik$.upd")), Bytes(10));

  const std::string target = dir.Write("precious", "keep");
  ::unlink(dir.File("orvik$.upd").c_str());
  ASSERT_EQ(::symlink(target.c_str(), dir.File("orvik$.upd").c_str()), 0);
  TUploadFile linked(dir.Path(), "orvik$.upd");
  EXPECT_THROW(linked.Begin(Request(60000)), std::runtime_error);
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(UploadFileTest, AWrongDigestDeletesTheFileAndAConfigurationProgramIsRenamedIntoPlace) {
  SetProgramFolder(dir.Path());
  const std::string data = Bytes(60000);
  TUploadOutcome outcome = TUploadOutcome::Quit;
  {
    TUploadFile file(dir.Path(), "orvik$.upd");
    file.Begin(Request(60000, true));
    std::string all = data;
    file.Feed(all);
    EXPECT_EQ(CompleteUpload(file, std::string(16, 'x'), "orvikupd$$.bat", false, outcome),
              "300\nWrong CRC\n\r");
    EXPECT_EQ(outcome, TUploadOutcome::None);
    EXPECT_FALSE(Exists(dir.File("orvik$.upd")));
  }
  // A link named like the configuration program is replaced, never written through.
  const std::string target = dir.Write("elsewhere", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.File("orvik_cfg").c_str()), 0);
  {
    TUploadFile file(dir.Path(), "orvik$.upd");
    file.Begin(Request(60000, true));
    std::string all = data;
    file.Feed(all);
    EXPECT_EQ(
        CompleteUpload(file, peer::Digest(peer::Hash::Md5, data), "orvikupd$$.bat", false, outcome),
        "200\n\r");
    EXPECT_EQ(outcome, TUploadOutcome::None);
  }
  EXPECT_EQ(ReadFile(dir.File("orvik_cfg")), data);
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(ReadFile(dir.File("orvik$.upd")), data);  // the upload stays
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("orvik_cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));

  // A folder in its place cannot be replaced: the failure is answered, the upload stays.
  ::unlink(dir.File("orvik_cfg").c_str());
  ASSERT_EQ(::mkdir(dir.File("orvik_cfg").c_str(), 0700), 0);
  dir.Write("orvik_cfg/inside", "x");
  TUploadFile file(dir.Path(), "orvik$.upd");
  file.Begin(Request(60000, true));
  std::string all = data;
  file.Feed(all);
  EXPECT_EQ(
      CompleteUpload(file, peer::Digest(peer::Hash::Md5, data), "orvikupd$$.bat", false, outcome),
      "300\nCannot update file orvik_cfg.exe. Probably file is in use\n\r");
  EXPECT_TRUE(Exists(dir.File("orvik$.upd")));
  EXPECT_FALSE(Exists(dir.File("orvik_cfg.new")));
}

TEST(ShellQuoting, QuotesAreEscapedInsideOneWord) {
  EXPECT_EQ(ShellQuote("plain"), "'plain'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
}

// The install script waits for the given process, renames the upload over the program and
// starts it with the same arguments, whatever characters the folder and arguments hold.
TEST(InstallScript, WaitsForTheAgentThenReplacesAndStartsTheProgram) {
  test::TempDir dir("inst 'q' $(touch pwned) `x`");
  const std::string folder = dir.Path() + "/";
  dir.Write("agent", "old");
  dir.Write("orvik$.upd",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$(pwd)/ran\"\n");
  test::ChildProcess waiter;  // runs until stopped: its input stays open
  ASSERT_TRUE(waiter.Start({"cat"})) << waiter.Error();
  TInstallPlan plan;
  plan.Folder = folder;
  plan.UploadName = "orvik$.upd";
  plan.ScriptName = "orvikupd$$.bat";
  plan.ProgramPath = folder + "agent";
  plan.Args = {"/service", "it's a $HOME `id`", "--program-folder", folder};
  plan.WaitPid = waiter.Pid();
  std::string error;
  ASSERT_TRUE(StartInstall(plan, error)) << error;

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(folder + "agent"), "old");  // still waiting
  waiter.Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return !ReadFile(folder + "ran").empty(); }, 20s));
  EXPECT_EQ(ReadFile(folder + "ran"),
            "/service|it's a $HOME `id`|--program-folder|" + folder + "|");
  EXPECT_FALSE(Exists(folder + "orvik$.upd"));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "agent").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(Exists(folder + "pwned"));
  EXPECT_FALSE(Exists("pwned"));
}

class PassiveUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramFolder(dir.Path()); }
  test::TempDir dir{"passive-upload"};
  const std::string params = "60000\n14122026103000\norvik_cfg";
};

TEST_F(PassiveUploadTest, OneUploadAtATime) {
  std::unique_ptr<TPassiveUpload> first, second;
  ASSERT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, first), "200\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(Exists(dir.File("orvik$.upd")));
  EXPECT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, second), "302\n");
  EXPECT_FALSE(second);
  first.reset();
  EXPECT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, second), "200\n");
  // A refused command holds nothing.
  second.reset();
  EXPECT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", "5\n14122026103000\norvik_cfg", first),
            "501\nWrong FileSize value");
  EXPECT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, second), "200\n");
}

TEST_F(PassiveUploadTest, TheTrailerOfSeveralReadsIsDecipheredOnceAndAFailureDeletesTheFile) {
  const std::string data = Bytes(60000);
  std::unique_ptr<TPassiveUpload> upload;
  ASSERT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, upload), "200\n");
  upload->Take(data.substr(0, 30000));
  EXPECT_FALSE(upload->TrailerArrived());
  upload->Take(data.substr(30000) + "ab");
  upload->Take("cd");
  EXPECT_TRUE(upload->TrailerArrived());
  std::string seen;
  TUploadOutcome outcome = TUploadOutcome::Quit;
  EXPECT_EQ(upload->Finish(
                [&](std::string_view t) {
                  seen = std::string(t);
                  return peer::Digest(peer::Hash::Md5, data);
                },
                outcome),
            "200\n\r");
  EXPECT_EQ(seen, "abcd");
  EXPECT_EQ(ReadFile(dir.File("orvik_cfg")), data);

  upload.reset();
  ASSERT_EQ(TPassiveUpload::Start("UpgradeOrvikCfg", params, upload), "200\n");
  upload->Take(data + "x");
  EXPECT_THROW(
      upload->Finish([](std::string_view) -> std::string { throw std::runtime_error("bad"); },
                     outcome),
      std::runtime_error);
  EXPECT_FALSE(Exists(dir.File("orvik$.upd")));
}

}  // namespace
}  // namespace orvik
