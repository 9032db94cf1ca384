#include "platform/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/win32_errors.h"
#include "support/proc.h"

namespace orvik::platform {
namespace {

class HostPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.File("d").c_str(), 0700);
    mkdir(dir_.File("d/sub").c_str(), 0700);
    dir_.Write("d/file.txt", "x");
    mkdir(dir_.File("s").c_str(), 0700);
    mkdir(dir_.File("s/in").c_str(), 0700);
    auto config = std::make_shared<THostPathConfig>();
    config->FDrives = {{'C', "/"}, {'D', dir_.Path() + "/d/"}};
    config->FIsLocalName = [](const std::string& h) { return h == "me" || h == "ME"; };
    config->FCheckPassword = [](const std::string& check, const std::string& pw) {
      return check == "hash:" + pw;
    };
    TShareEntry open{"", "pub", dir_.Path() + "/d/", {}};
    TShareEntry closed{
        "", "priv", dir_.Path() + "/s/", {{"alice", "hash:pw1"}, {"bob", "hash:pw2"}}};
    TShareEntry named{"filer", "logs", dir_.Path() + "/s/", {}};
    config->FShares = {open, closed, named};
    config_ = config;
    SetHostPathSource([this] { return config_; });
    ClearShareConnections();
  }
  void TearDown() override {
    SetHostPathSource(nullptr);
    ClearShareConnections();
    SetShareIdleLimit(600);
  }
  test::TempDir dir_;
  std::shared_ptr<const THostPathConfig> config_;
};

TEST_F(HostPathsTest, MapsDrivesSharesAndRefusesClimbsAboveThem) {
  const std::string d = dir_.Path() + "/d/";
  struct {
    const char* path;
    bool ok;
    std::string local;
  } cases[] = {
      {"d:\\sub\\*.log", true, d + "sub/*.log"},
      {"D:/sub/../file.txt", true, d + "file.txt"},
      {"D:\\sub\\", true, d + "sub/"},
      {"D:", true, d},
      {"C:\\etc\\hosts", true, "/etc/hosts"},
      {"/var/log", true, "/var/log"},
      {"D:\\..\\etc", false, ""},
      {"D:\\sub\\..\\..\\x", false, ""},
      {"E:\\x", false, ""},
      {"relative\\x", false, ""},
      {"\\\\ME\\pub\\sub", true, d + "sub"},
      {"\\\\me\\PUB\\..\\..", false, ""},
      {"\\\\filer\\logs\\in", true, dir_.Path() + "/s/in"},
      {"\\\\other\\pub\\x", false, ""},
      {"\\\\me\\nosuch\\x", false, ""},
      {"\\\\me\\priv\\in", false, ""},  // closed share, nobody connected
  };
  for (const auto& c : cases) {
    std::string local;
    EXPECT_EQ(MapHostPath(c.path, local), c.ok) << c.path;
    EXPECT_EQ(local, c.local) << c.path;
  }
}

TEST_F(HostPathsTest, ConnectionsAnswerTheSystemsCodesAndOpenClosedSharesToTheirAccount) {
  struct {
    const char* remote;
    const char* user;
    const char* password;
    uint32_t code;
  } cases[] = {
      {"\\\\other\\pub", "alice", "pw1", ERROR_BAD_NETPATH},
      {"\\\\me\\nosuch", "alice", "pw1", ERROR_BAD_NET_NAME},
      {"\\\\me\\priv", "alice", "wrong", ERROR_LOGON_FAILURE},
      {"\\\\me\\priv", "carol", "pw1", ERROR_LOGON_FAILURE},
      {"\\\\me\\priv\\missing", "alice", "pw1", ERROR_NO_NET_OR_BAD_PATH},
      {"\\\\me\\pub\\file.txt", "alice", "pw1", ERROR_DIRECTORY},
      {"\\\\me\\priv\\in", "Alice", "pw1", 0},
      {"\\\\me\\priv", "alice", "pw1", 0},
      {"\\\\me\\priv", "bob", "pw2", ERROR_SESSION_CREDENTIAL_CONFLICT},
      {"\\\\me", "bob", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddShareConnection(c.remote, c.user, c.password), c.code)
        << c.remote << " " << c.user;
  }
  std::string local;
  {
    TShareAccountScope scope("bob");
    EXPECT_FALSE(MapHostPath("\\\\me\\priv\\in", local));
  }
  {
    TShareAccountScope scope("ALICE");
    EXPECT_TRUE(MapHostPath("\\\\me\\priv\\in", local));
  }
  EXPECT_TRUE(CancelShareConnection("\\\\ME\\Priv\\ignored"));
  EXPECT_EQ(AddShareConnection("\\\\me\\priv", "bob", "pw2"), 0u);

  // Idle connections lapse.
  SetShareIdleLimit(0);
  TShareAccountScope scope("bob");
  EXPECT_FALSE(MapHostPath("\\\\me\\priv\\in", local));
}

TEST(FileMasks, MatchAsTheServersSystemDoes) {
  struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.log", "*.log", true},           {"b.logx", "*.log", false},
      {"A.LOG", "*.log", true},           {"noext", "*.*", true},
      {"report", "report.*", true},       {"report.2023.csv", "report.*", true},
      {"reports.txt", "report.*", false}, {"ab.txt", "a?.txt", true},
      {"a.txt", "a?.txt", false},         {".hidden", "*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
  }
}

TEST_F(HostPathsTest, ListsInNameOrderExactNamesFirstAndFollowsLinks) {
  dir_.Write("d/B.txt", "bb");
  dir_.Write("d/a.TXT", "a");
  ASSERT_EQ(symlink((dir_.Path() + "/d/sub").c_str(), dir_.File("d/link").c_str()), 0);
  std::vector<std::string> names;
  EXPECT_TRUE(ListFolderEntries(dir_.Path() + "/d/", "*.*", [&](const TDirEntry& e) {
    names.push_back(e.FName + (e.FIsDir ? "/" : ""));
    return true;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"a.TXT", "B.txt", "file.txt", "link/", "sub/"}));
  names.clear();
  ListFolderEntries(dir_.Path() + "/d/", "FILE.TXT", [&](const TDirEntry& e) {
    names.push_back(e.FName);
    return true;
  });
  EXPECT_EQ(names, std::vector<std::string>{"file.txt"});
  EXPECT_FALSE(
      ListFolderEntries(dir_.Path() + "/none/", "*", [](const TDirEntry&) { return true; }));
}

}  // namespace
}  // namespace orvik::platform
