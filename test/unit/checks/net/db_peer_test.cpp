// The database login tests and the ODBC test against PostgreSQL and MariaDB on loopback, with
// ODBC data sources for both (and SQLite) in a private configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "checks/net/odbc_client.h"
#include "checks/net/odbc_check.h"
#include "checks/net/sql_checks.h"
#include "core/handlers.h"
#include "core/settings.h"
#include "support/db_peers.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

test::PeerDaemon* Pg = nullptr;
test::PeerDaemon* My = nullptr;

class DbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pg_ = std::make_unique<test::PeerDaemon>("postgresql", SOCK_STREAM);
    my_ = std::make_unique<test::PeerDaemon>("mariadb", SOCK_STREAM);
    ASSERT_TRUE(pg_->Started());
    ASSERT_TRUE(my_->Started());
    Pg = pg_.get();
    My = my_.get();
    odbc_ = std::make_unique<test::TempDir>("odbc-db");
    setenv("ODBCINI", test::WriteOdbcIni(*odbc_, Pg->Port(), My->Port()).c_str(), 1);
    setenv("ODBCSYSINI", odbc_->Path().c_str(), 1);
    test::KeepOdbcDriversLoaded();
  }
  void TearDown() override {
    Pg = My = nullptr;
    pg_.reset();
    my_.reset();
    odbc_.reset();
  }

 private:
  std::unique_ptr<test::PeerDaemon> pg_, my_;
  std::unique_ptr<test::TempDir> odbc_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DbEnvironment);

using THandler = void (*)(std::string&, const std::string&, TTestHostRec&);

std::string LoginParams(uint16_t port, const std::string& password,
                        const std::string& database = test::kDbName) {
  return "127.0.0.1\n" + database + "\n" + test::kDbLogin + "\n" + password + "\n" +
         std::to_string(port) + "\n0\n0";
}

TEST(SqlLoginPeerTest, LoginsAreAcceptedOrRefusedWithTheClientsMessage) {
  const test::ClosedLoopbackPort closedPort(SOCK_STREAM);
  const int closed = closedPort.Port();
  struct TCase {
    const char* Name;
    THandler Handler;
    uint16_t Port;
    std::string Password, Database;
    std::string Status, ErrorPart;
  };
  const std::vector<TCase> cases = {
      {"pg good", HandlePGSQL, Pg->Port(), test::kDbPassword, test::kDbName, "1", ""},
      {"pg wrong password", HandlePGSQL, Pg->Port(), "wrong", test::kDbName, "2",
       "password authentication failed"},
      {"pg unknown database", HandlePGSQL, Pg->Port(), test::kDbPassword, "nodb", "2",
       "does not exist"},
      // A value cannot add connection keywords of its own.
      {"pg keyword in database", HandlePGSQL, Pg->Port(), test::kDbPassword, "mondb password=x",
       "2", "does not exist"},
      {"pg closed port", HandlePGSQL, static_cast<uint16_t>(closed), test::kDbPassword,
       test::kDbName, "2", "refused"},
      {"my good", HandleMySQL, My->Port(), test::kDbPassword, test::kDbName, "1", ""},
      {"my wrong password", HandleMySQL, My->Port(), "wrong", test::kDbName, "2", "Access denied"},
      {"my unknown database", HandleMySQL, My->Port(), test::kDbPassword, "nodb", "2",
       "Access denied"},
      {"my closed port", HandleMySQL, static_cast<uint16_t>(closed), test::kDbPassword,
       test::kDbName, "2", "Can't connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string reply;
    TTestHostRec host;
    host.Fhost = "before";
    c.Handler(reply, LoginParams(c.Port, c.Password, c.Database), host);
    const auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], c.Status);
    if (c.ErrorPart.empty()) {
      EXPECT_EQ(lines[2], "");
    } else {
      EXPECT_NE(lines[2].find(c.ErrorPart), std::string::npos) << lines[2];
    }
    EXPECT_EQ(lines[2].find('\r'), std::string::npos);
    EXPECT_FALSE(lines[3].empty());
    EXPECT_EQ(lines[3].find_first_not_of("0123456789"), std::string::npos) << lines[3];
    // The dotted address leaves the host text empty and gives its address.
    EXPECT_EQ(host.Fhost, "");
    EXPECT_EQ(host.NewIP, 0x7F000001u);
    EXPECT_EQ(host.hostOk, c.Status == "1");
  }
}

// A server that takes the connection and never says a word: the login gives up by itself.
TEST(SqlLoginPeerTest, StalledServersEndTheLoginByThemselves) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes the handshakes; nothing is accepted
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  auto run = [port](THandler handler) {
    return std::async(std::launch::async, [handler, port] {
      std::string reply;
      TTestHostRec host;
      handler(reply, LoginParams(port, test::kDbPassword), host);
      return reply;
    });
  };
  auto pg = run(HandlePGSQL);
  auto my = run(HandleMySQL);
  for (auto* pending : {&pg, &my}) {
    ASSERT_EQ(pending->wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto lines = test::ReplyLines(pending->get());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2");
    EXPECT_FALSE(lines[2].empty());
  }
  ::close(fd);
}

// ---- ODBC ------------------------------------------------------------------------------------

std::string Odbc(const std::string& dsn, const std::string& user, const std::string& password,
                 const std::string& query, int row1, int col1, int row2 = -1, int col2 = -1) {
  std::string reply;
  TTestHostRec host;
  HandleODBC(reply,
             dsn + "\n" + user + "\n" + password + "\n10\n" + query + "\n" + std::to_string(row1) +
                 "\n" + std::to_string(col1) + "\n" + std::to_string(row2) + "\n" +
                 std::to_string(col2),
             host);
  return reply;
}

// The reply without its milliseconds line (checked to be a number).
std::string WithoutTime(const std::string& reply) {
  auto lines = test::ReplyLines(reply);
  if (lines.size() < 2 || lines[0] != "200") return reply;
  EXPECT_FALSE(lines[1].empty());
  EXPECT_EQ(lines[1].find_first_not_of("0123456789"), std::string::npos) << reply;
  std::string out = lines[0];
  for (size_t i = 2; i < lines.size(); ++i) out += "\n" + lines[i];
  return out;
}

const std::string kItems = "select id, name, big from items order by id";

TEST(OdbcPeerTest, LoginsStatementsAndCells) {
  const std::string x511(511, 'x');
  struct TCase {
    const char* Name;
    std::string Dsn, User, Password, Query;
    int Row1, Col1, Row2, Col2;
    std::string Expected;  // without the milliseconds line
  };
  const std::string pw = test::kDbPassword, me = test::kDbLogin;
  const std::vector<TCase> cases = {
      {"login only", "orvikpg", me, pw, "", -1, -1, -1, -1, "200\n\n"},
      {"statement, no cell", "orvikmy", me, pw, "select 1", -1, 1, -1, -1, "200\n\n"},
      {"one cell", "orvikpg", me, pw, kItems, 2, 2, -1, -1, "200\nsecond\n-9\n\n0"},
      {"one cell, MariaDB", "orvikmy", me, pw, kItems, 1, 1, -1, -1, "200\n1\n4\n\n0"},
      {"two cells in reverse row order", "orvikpg", me, pw, kItems, 2, 1, 1, 2,
       "200\n2\n4\nfirst\n-9"},
      {"two cells, MariaDB", "orvikmy", me, pw, kItems, 1, 2, 2, 1, "200\nfirst\n-9\n2\n4"},
      {"row beyond the result", "orvikpg", me, pw, kItems, 4, 1, -1, -1,
       "200\nInaccessible value\n0\n\n0"},
      {"second row beyond the result", "orvikpg", me, pw, kItems, 1, 1, 9, 2, "200\n1\n4\n\n-9"},
      {"bigint as a double", "orvikpg", me, pw, kItems, 1, 3, 2, 3, "200\n5000000000\n8\n-5\n8"},
      {"bigint, MariaDB", "orvikmy", me, pw, kItems, 1, 3, -1, -1, "200\n5000000000\n8\n\n0"},
      // 1024 bytes of UTF-16: 511 characters and the terminating zero.
      {"long text is cut to the buffer", "orvikpg", me, pw, kItems, 3, 2, -1, -1,
       "200\n" + x511 + "\n-9\n\n0"},
      {"line breaks travel escaped", "orvikpg", me, pw, "select 'a' || chr(13) || chr(10) || 'b'",
       1, 1, -1, -1, "200\na%0D%0Ab\n-9\n\n0"},
      {"SQLite", "orviklite", "", "", "select 7, 'seven'", 1, 2, 1, 1, "200\nseven\n12\n7\n4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(WithoutTime(Odbc(c.Dsn, c.User, c.Password, c.Query, c.Row1, c.Col1, c.Row2, c.Col2)),
              c.Expected);
  }
}

TEST(OdbcPeerTest, FailuresAnswer301WithTheDiagnostics) {
  struct TCase {
    const char* Name;
    std::string Dsn, User, Password, Query;
    int Row1, Col1;
    std::string ErrorPart;
  };
  const std::string pw = test::kDbPassword, me = test::kDbLogin;
  const std::vector<TCase> cases = {
      {"wrong password", "orvikpg", me, "wrong", "", -1, -1, "password authentication failed"},
      {"wrong password, MariaDB", "orvikmy", me, "wrong", kItems, 1, 1, "Access denied"},
      {"unknown source", "nosuchdsn", me, pw, "", -1, -1, "not found"},
      {"bad statement", "orvikpg", me, pw, "select * from missing", -1, -1, "missing"},
      {"bad query for a cell", "orvikpg", me, pw, "select * from missing", 1, 1, "missing"},
      {"column beyond the result", "orvikpg", me, pw, kItems, 1, 9, ""},
      // The integrated logins send neither user nor password; these drivers refuse them.
      {"WindowsAuth", "orvikpg", "WindowsAuth", pw, "", -1, -1, ""},
      {"ADAuth", "orvikmy", "ADAuth", pw, "", -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string reply = Odbc(c.Dsn, c.User, c.Password, c.Query, c.Row1, c.Col1);
    EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(c.ErrorPart), std::string::npos) << reply;
  }
}

TEST(OdbcPeerTest, StatementsAreCommitted) {
  const std::string pw = test::kDbPassword, me = test::kDbLogin;
  EXPECT_EQ(
      WithoutTime(Odbc("orvikpg", me, pw, "create table if not exists notes (n integer)", -1, -1)),
      "200\n\n");
  EXPECT_EQ(WithoutTime(Odbc("orvikpg", me, pw, "insert into notes values (42)", -1, -1)),
            "200\n\n");
  // A new connection sees the row.
  EXPECT_EQ(WithoutTime(Odbc("orvikpg", me, pw, "select n from notes", 1, 1)), "200\n42\n4\n\n0");
}

TEST(OdbcPeerTest, SharedEnvironmentServesEveryConnectionAndIsKept) {
  TAgentSettings s = *AgentSettings();
  s.ODBC_UseSharedEnvHandle = true;
  s.ODBC_ConnectionPooling = true;
  PublishAgentSettings(s);
  const std::string pw = test::kDbPassword, me = test::kDbLogin;
  EXPECT_EQ(WithoutTime(Odbc("orvikpg", me, pw, kItems, 1, 1)), "200\n1\n4\n\n0");
  uint32_t users = 0;
  void* env = OdbcSharedEnvironment(users);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(users, 1u);
  EXPECT_EQ(WithoutTime(Odbc("orvikmy", me, pw, "", -1, -1)), "200\n\n");
  EXPECT_EQ(WithoutTime(Odbc("orvikpg", me, "wrong", "", -1, -1)).rfind("301\n", 0), 0u);
  EXPECT_EQ(OdbcSharedEnvironment(users), env);
  EXPECT_EQ(users, 1u);
  s.ODBC_UseSharedEnvHandle = false;
  s.ODBC_ConnectionPooling = false;
  PublishAgentSettings(s);
  EXPECT_EQ(WithoutTime(Odbc("orvikpg", me, pw, "", -1, -1)), "200\n\n");
  EXPECT_EQ(OdbcSharedEnvironment(users), env);
}

}  // namespace
}  // namespace orvik
