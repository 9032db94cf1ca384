// The own engine over the older SSH protocol. Debian has no server of that protocol, so the
// engine meets a scripted server of the tests (test/fixtures/ssh1_server.py), written from the
// protocol description with its own RSA, DES and CRC.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ssh/ssh_known_hosts.h"
#include "ssh/ssh_command.h"
#include "ssh_fake_link.h"
#include "support/proc.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

const std::string kUser = "ssh1user", kPass = "ssh1Pass!";

class Ssh1FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BindCryptoOrFail();
    SetSshKnownHostsFile(FDir.File("known_hosts"));
  }
  void TearDown() override { SetSshKnownHostsFile(""); }

  // Starts the scripted server in a mode, on port (a free one when 0).
  void StartServer(const std::string& mode, int port = 0) {
    FPort = port ? port : test::FreeLoopbackPort(SOCK_STREAM);
    FServer = std::make_unique<test::ChildProcess>();
    ASSERT_TRUE(
        FServer->Start({"/usr/bin/python3", std::string(ORVIK_FIXTURES_DIR) + "/ssh1_server.py",
                        std::to_string(FPort), mode, kUser, kPass, FDir.File(mode + ".pem")}))
        << FServer->Error();
    ASSERT_TRUE(FServer->WaitForOutput("ready", milliseconds(30000))) << FServer->Output();
  }

  struct Run {
    bool ok;
    int code;
    std::string output, error;
  };
  Run RunCommand(const std::string& password = kPass) {
    Run r{false, 0, {}, {}};
    r.ok = RunSshCommand("127.0.0.1", kUser, password, "ls -l", FPort, 10000, 0, r.code, r.output,
                         r.error);
    return r;
  }

  // The server's verdict on the connection just served.
  void ExpectServerVerdict(const std::string& verdict) {
    EXPECT_TRUE(FServer->WaitForOutput("\n" + verdict, milliseconds(10000))) << FServer->Output();
    EXPECT_EQ(FServer->Output().find("error:"), std::string::npos) << FServer->Output();
  }

  test::TempDir FDir{"ssh1"};
  std::unique_ptr<test::ChildProcess> FServer;
  int FPort = 0;
};

TEST_F(Ssh1FixtureTest, RunsACommandWithInterleavedOutputAndExitStatus) {
  StartServer("normal");
  Run r = RunCommand();
  ASSERT_TRUE(r.ok) << r.error << "\n" << FServer->Output();
  EXPECT_EQ(r.code, 7);
  // Standard output and error in arrival order, 8-bit bytes one character each.
  EXPECT_EQ(r.output, "out1 ls -l\nerr1\nout2\xe9");
  ExpectServerVerdict("ok");
  // The host key was pinned like a second-protocol RSA key.
  std::ifstream in(FDir.File("known_hosts"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("[127.0.0.1]:" + std::to_string(FPort) + " ssh-rsa "), std::string::npos);
}

TEST_F(Ssh1FixtureTest, RefusalsEndTheRunWithTheirTexts) {
  struct Case {
    std::string mode, password, error;
  };
  const std::vector<Case> cases = {
      {"no3des", kPass, "Protocol error. Server do not support my cipher"},
      {"first-success", kPass, "Protocol error. First packet is not public key"},
      {"key-refused", kPass, "Protocol error. key exchange failed"},
      {"normal", "wrong", "Protocol error. Your username or password is incorrect"},
      {"always-refuse", kPass, "Protocol error. Your username or password is incorrect"},
      {"unimplemented", kPass, "Protocol error. unimplemented message"},
  };
  for (const auto& c : cases) {
    StartServer(c.mode);
    Run r = RunCommand(c.password);
    EXPECT_FALSE(r.ok) << c.mode;
    EXPECT_EQ(r.error, c.error) << c.mode << "\n" << FServer->Output();
    FServer->Stop();
  }
}

TEST_F(Ssh1FixtureTest, RefusesPortChannelsTheServerOpens) {
  StartServer("port-open");
  Run r = RunCommand();
  ASSERT_TRUE(r.ok) << r.error << "\n" << FServer->Output();
  EXPECT_EQ(r.output.rfind("refusedout1", 0), 0u) << r.output;
  ExpectServerVerdict("ok");
}

TEST_F(Ssh1FixtureTest, AChangedHostKeyFailsBeforeThePassword) {
  StartServer("normal");
  ASSERT_TRUE(RunCommand().ok);
  const int port = FPort;
  FServer->Stop();
  // Another key behind the same address.
  std::remove(FDir.File("normal.pem").c_str());
  StartServer("normal", port);
  Run r = RunCommand();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("does not match the key pinned in " + FDir.File("known_hosts")),
            std::string::npos)
      << r.error;
  // The client left before sending the session key, so before any user or password.
  EXPECT_TRUE(
      FServer->WaitForOutput("closed: disconnect instead of the session key", milliseconds(10000)))
      << FServer->Output();
}

}  // namespace
}  // namespace orvik
