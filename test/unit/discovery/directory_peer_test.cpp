// The directory reader against slapd on loopback holding a small domain: computers and subnets
// through paged searches, binds that fail, the tables read through the settings file, and the
// bind password sent only inside TLS that passes the certificate rule.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checks/net/tls_trust.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "discovery/ad_directory.h"
#include "support/peer_daemon.h"
#include "support/peer_daemon_env.h"
#include "support/proc.h"

namespace orvik {
namespace {

test::PeerDaemon* Directory = nullptr;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    new test::PeerDaemonEnvironment(&Directory, "directory_slapd"));

// The pins of the test program: slapd's self-signed certificate is pinned at the first bind.
class Pins : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>("directory-pins");
    SetTlsPinFile(dir_->File("tlspins.txt"));
  }
  void TearDown() override {
    SetTlsPinFile("");
    dir_.reset();
  }
  static std::string File() { return dir_->File("tlspins.txt"); }

 private:
  static std::unique_ptr<test::TempDir> dir_;
};
std::unique_ptr<test::TempDir> Pins::dir_;
const auto* const kPins = ::testing::AddGlobalTestEnvironment(new Pins);

TDirectoryServer Server(const std::string& bindDn = "", const std::string& password = "") {
  EXPECT_TRUE(Directory->Started());
  return TDirectoryServer{"ldap://127.0.0.1:" + std::to_string(Directory->Port()), bindDn, password,
                          10};
}

TEST(DirectoryPeer, ListsComputersWithSystemsOverSeveralPages) {
  std::vector<std::string> list;
  std::string error;
  ASSERT_TRUE(ADListComputers(Server(), list, error)) << error;
  // 600 bulk computers are more than one search may return: only paging reads them all.
  EXPECT_EQ(list.size(), 602u);
  EXPECT_NE(std::find(list.begin(), list.end(), "pc1.corp.test\tWindows 10 Pro"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "srv2.corp.test\tWindows Server 2019 Standard"),
            list.end());
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const std::string& s) {
                            return s.rfind("nos.", 0) == 0 || s.rfind("someone.", 0) == 0;
                          }),
            0);

  std::vector<std::string> subnets;
  ASSERT_TRUE(ADListSubnets(Server("cn=admin,dc=corp,dc=test", "dirPass1"), subnets, error))
      << error;
  std::sort(subnets.begin(), subnets.end());
  EXPECT_EQ(subnets, (std::vector<std::string>{"10.77.0.0/24", "192.168.1.0/24"}));
}

TEST(DirectoryPeer, FailuresNameTheirStep) {
  std::vector<std::string> list{"stale"};
  std::string error;
  EXPECT_FALSE(ADListComputers(Server("cn=admin,dc=corp,dc=test", "wrong"), list, error));
  EXPECT_EQ(error.rfind("RootDSE: 0031/0031 Invalid credentials", 0), 0u) << error;
  EXPECT_TRUE(list.empty());

  const test::ClosedLoopbackPort closedPort(SOCK_STREAM);
  TDirectoryServer closed{"ldap://127.0.0.1:" + std::to_string(closedPort.Port()), "", "", 2};
  EXPECT_FALSE(ADListSubnets(closed, list, error));
  EXPECT_EQ(error.rfind("RootDSE: ", 0), 0u) << error;
}

TEST(DirectoryPeer, PasswordOnlyInsideTrustedTls) {
  std::vector<std::string> list;
  std::string error;
  // StartTLS to slapd: its certificate (self-signed) is pinned and the bind succeeds.
  ASSERT_TRUE(ADListSubnets(Server("cn=admin,dc=corp,dc=test", "dirPass1"), list, error)) << error;
  EXPECT_NE(
      test::FileContents(Pins::File()).find("127.0.0.1:" + std::to_string(Directory->Port()) + " "),
      std::string::npos);

  // A server without TLS: the bind with the password is not sent, and the error says why.
  test::PeerDaemon plain("directory_slapd", SOCK_STREAM, "plain");
  ASSERT_TRUE(plain.Started());
  const TDirectoryServer server{"ldap://127.0.0.1:" + std::to_string(plain.Port()),
                                "cn=admin,dc=corp,dc=test", "dirPass1", 10};
  EXPECT_FALSE(ADListComputers(server, list, error));
  EXPECT_EQ(error.rfind("RootDSE: the bind password is sent only inside TLS, which could not be "
                        "started: ",
                        0),
            0u)
      << error;
  // The anonymous bind stays plain.
  EXPECT_TRUE(ADListSubnets(TDirectoryServer{server.Url, "", "", 10}, list, error)) << error;
  const std::string log = test::FileContents(plain.Dir() + "/slapd.log");
  EXPECT_NE(log.find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos) << log;  // StartTLS
  EXPECT_EQ(log.find("BIND dn=\"cn=admin"), std::string::npos) << log;
  EXPECT_NE(log.find("BIND dn=\"\" method=128"), std::string::npos) << log;

  // Another certificate pinned for the TLS server: nothing is sent either.
  const std::string key = "127.0.0.1:" + std::to_string(Directory->Port()) + " ";
  std::string pins = test::FileContents(Pins::File());
  const size_t at = pins.find(key) + key.size();
  pins.replace(at, 64, std::string(64, 'c'));
  std::ofstream(Pins::File(), std::ios::trunc) << pins;
  EXPECT_FALSE(ADListSubnets(Server("cn=admin,dc=corp,dc=test", "dirPass1"), list, error));
  EXPECT_EQ(error, "RootDSE: the bind password was not sent: Certificate of " +
                       key.substr(0, key.size() - 1) + " differs from the one pinned in " +
                       Pins::File());
  std::ofstream(Pins::File(), std::ios::trunc) << "";
}

TEST(DirectoryPeer, TablesFromTheSettingsFile) {
  test::TempDir folder("discovery-dir");
  const std::string before = ProgramFolder();
  SetProgramFolder(folder.Path());
  folder.Write("orvik.ini",
               "[Discovery]\r\nADServer=127.0.0.1:" + std::to_string(Directory->Port()) +
                   "\r\nADBindDN=cn=admin,dc=corp,dc=test\r\nADPassword=" +
                   EncipherStoredPassword("dirPass1", StoredPasswordKeys().Password) + "\r\n");
  TDirectoryTables tables;
  std::vector<std::string> logged;
  tables.SetLog([&](const std::string& text) { logged.push_back(text); });
  tables.Update();
  EXPECT_TRUE(logged.empty()) << logged.front();
  struct Case {
    const char* name;
    const char* os;
  } cases[] = {{"PC1", "Windows 10 Pro"},
               {"pc1.CORP.test", "Windows 10 Pro"},
               {"srv2", "Windows Server 2019 Standard"},
               {"Srv2.corp.test", "Windows Server 2019 Standard"},
               {"bulk600", "Linux"}};
  for (const Case& c : cases) {
    std::string os;
    EXPECT_TRUE(tables.GetHostInfo(c.name, os)) << c.name;
    EXPECT_EQ(os, c.os) << c.name;
  }
  std::string os = "x";
  EXPECT_FALSE(tables.GetHostInfo("nos", os));
  EXPECT_EQ(os, "");
  std::string text;
  EXPECT_TRUE(tables.GetSubnetsTable(text)) << text;
  EXPECT_TRUE(text == "10.77.0.0/24\r\n192.168.1.0/24\r\n" ||
              text == "192.168.1.0/24\r\n10.77.0.0/24\r\n")
      << text;
  SetProgramFolder(before);
}

}  // namespace
}  // namespace orvik
