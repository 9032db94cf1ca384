// "TEST-IBSQL" against a Firebird server on loopback (scripts/peers/firebird: database
// DIR/mon.fdb, logins "monitor" with password "monPass1" and "intl" with "Grüße1"; DIR/spare.fdb,
// which the server does not hold open), in this process and through the passive agent, and
// against a server that never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "checks/net/fb_login.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/peer_daemon_env.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

test::PeerDaemon* Fb = nullptr;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test::PeerDaemonEnvironment(&Fb, "firebird"));

const std::string kLogin = "monitor";
const std::string kPassword = "monPass1";
// The second login's password as a request carries it, in the ANSI code page ("Grüße1").
const std::string kIntlLogin = "intl";
const std::string kIntlPassword =
    "Gr\xFC\xDF"
    "e1";

std::string Database() { return Fb->Dir() + "/mon.fdb"; }

// The request's lines after its name.
std::string Params(int port, const std::string& login, const std::string& password,
                   const std::string& database, int protocol = 0) {
  return "127.0.0.1\n" + database + "\n" + login + "\n" + password + "\n" + std::to_string(port) +
         "\n" + std::to_string(protocol) + "\n0";
}

std::string Login(int port, const std::string& password, const std::string& database,
                  int protocol = 0, const std::string& login = kLogin) {
  std::string reply;
  TTestHostRec host;
  HandleIBSQL(reply, Params(port, login, password, database, protocol), host);
  const auto lines = test::ReplyLines(reply);
  EXPECT_EQ(lines.size(), 4u) << reply;
  if (lines.size() == 4) {
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[3].find_first_not_of("0123456789"), std::string::npos) << reply;
    // The dotted address leaves the host text empty and gives its address.
    EXPECT_EQ(host.Fhost, "");
    EXPECT_EQ(host.NewIP, 0x7F000001u);
    EXPECT_EQ(host.hostOk, lines[1] == "1");
  }
  return reply;
}

TEST(FbLoginPeerTest, LoginsAreAcceptedOrRefusedWithTheClientsMessage) {
  const test::ClosedLoopbackPort closedPort(SOCK_STREAM);
  const int closed = closedPort.Port();
  struct TCase {
    const char* Name;
    int Port, Protocol;
    std::string Password, Database;
    std::string Status, ErrorPart;
    std::string Login = kLogin;
  };
  const std::vector<TCase> cases = {
      {"good", Fb->Port(), 0, kPassword, Database(), "1", ""},
      {"wrong password", Fb->Port(), 0, "wrong", Database(), "2",
       "Your user name and password are not defined"},
      {"unknown database", Fb->Port(), 0, kPassword, Fb->Dir() + "/none.fdb", "2",
       "No such file or directory"},
      {"closed port", closed, 0, kPassword, Database(), "2", "Unable to complete network request"},
      // A path without a host is never opened by an engine inside the agent, which would take
      // any password: it goes to a server on this machine on the default port (none here).
      {"path alone, wrong password", Fb->Port(), 3, "wrong", Fb->Dir() + "/spare.fdb", "2", ""},
      // A password with letters beyond ASCII reaches the server as the letters it holds.
      {"non-ASCII password", Fb->Port(), 0, kIntlPassword, Database(), "1", "", kIntlLogin},
      {"wrong non-ASCII password", Fb->Port(), 0,
       "Gr\xFC\xDF"
       "e2",
       Database(), "2", "Your user name and password are not defined", kIntlLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto lines = test::ReplyLines(Login(c.Port, c.Password, c.Database, c.Protocol, c.Login));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], c.Status);
    if (c.Status == "1") {
      EXPECT_EQ(lines[2], "");
    } else {
      EXPECT_FALSE(lines[2].empty());
      EXPECT_NE(lines[2].find(c.ErrorPart), std::string::npos) << lines[2];
    }
  }
}

// A server that takes the connection and never says a word: the login gives up by itself.
TEST(FbLoginPeerTest, StalledServerEndsTheLoginByItself) {
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  const int port = silent.Port();
  auto pending = std::async(std::launch::async, [port] { return Login(port, kPassword, "x"); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto lines = test::ReplyLines(pending.get());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2");
  EXPECT_FALSE(lines[2].empty());
}

// The passive agent run from a folder whose name holds a letter beyond ASCII (as a home folder
// such as /home/zoë would) and whose path is longer than the 255 bytes a value of the login's
// parameters can hold: the program's path goes to the server along with the login.
class FbLoginAgentTest : public test::PassiveAgentTest {};

TEST_F(FbLoginAgentTest, AgentInAFolderWithANonAsciiNameLogsIn) {
  // "agent é" on disk, then enough letters for a path of over 255 bytes
  const std::string programFolder = folder.File("agent \xC3\xA9" + std::string(240, 'x'));
  ASSERT_TRUE(std::filesystem::create_directory(programFolder));
  const std::string program = programFolder + "/orvik";
  std::filesystem::copy_file(std::string(ORVIK_BIN_DIR) + "/orvik", program);
  ASSERT_NO_FATAL_FAILURE(StartAgent({.Program = program}));
  struct TCase {
    std::string Login, Password, Status, Error;
  };
  for (const auto& c :
       std::vector<TCase>{{kLogin, kPassword, "1", ""},
                          {kIntlLogin, kIntlPassword, "1", ""},
                          {kLogin, "wrong", "2", "Your user name and password are not defined"}}) {
    SCOPED_TRACE(c.Login + " " + c.Password);
    const auto lines =
        AskLines("TEST-IBSQL\n" + Params(Fb->Port(), c.Login, c.Password, Database()) + "\n");
    // The address, the check's status, its error, its time, and the end of the reply.
    ASSERT_EQ(lines.size(), 7u) << testing::PrintToString(lines) << agent.Output();
    EXPECT_EQ(lines[2], "200");
    EXPECT_EQ(lines[3], c.Status) << lines[4];
    EXPECT_EQ(lines[4].substr(0, c.Error.size()), c.Error);
  }
}

}  // namespace
}  // namespace orvik
