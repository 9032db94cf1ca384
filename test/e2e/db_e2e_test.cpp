// "TEST-PGSQL" and "TEST-ODBC" through the passive agent, against PostgreSQL on loopback and an
// ODBC data source for it in a private configuration.
#include <gtest/gtest.h>

#include <string>

#include "support/db_peers.h"
#include "support/passive_agent_test.h"
#include "support/peer_daemon.h"
#include "support/peer_daemon_env.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

test::PeerDaemon* Pg = nullptr;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new test::PeerDaemonEnvironment(&Pg, "postgresql"));

class DbE2eTest : public test::PassiveAgentTest {
 protected:
  void Start(bool enabled) {
    StartAgent(
        {.Settings =
             [&](TAgentSettings& s) {
               s.Tests.ODBC = enabled;
               s.Tests.Postgre = enabled;
             },
         .Env = {
             {"ODBCINI", test::WriteOdbcIni(FOdbc, Pg->Port(), 1)},
             {"ODBCSYSINI", FOdbc.Path()},
         }});
  }

  std::string PgLogin(const std::string& password) {
    return "TEST-PGSQL\n127.0.0.1\n" + test::kDbName + "\n" + test::kDbLogin + "\n" + password +
           "\n" + std::to_string(Pg->Port()) + "\n0\n0\n";
  }

  test::TempDir FOdbc{"db-e2e-odbc"};
};

TEST_F(DbE2eTest, PostgreSqlLoginsAndOdbcCellsThroughThePassiveAgent) {
  Start(true);
  auto lines = test::ReplyLines(Ask(PgLogin(test::kDbPassword)));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[2], "200");
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[4], "");

  lines = test::ReplyLines(Ask(PgLogin("wrong")));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0] + lines[2] + lines[3], "2012002");
  EXPECT_NE(lines[4].find("password authentication failed"), std::string::npos) << lines[4];

  // Two cells of the items table: row 1's BIGINT and row 2's name.
  const std::string odbc = "TEST-ODBC\norvikpg\n" + test::kDbLogin + "\n" + test::kDbPassword +
                           "\n10\nselect id, name, big from items order by id\n1\n3\n2\n2\n";
  lines = test::ReplyLines(Ask(odbc));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[2] + "|" + lines[3] + "|" + lines[4] + "|" + lines[5], "5000000000|8|second|-9");
}

TEST_F(DbE2eTest, DisabledTestsAnswer600) {
  // The ODBC test is off unless the settings switch it on.
  EXPECT_FALSE(TAgentSettings().Tests.ODBC);
  Start(false);
  const std::string reply = Ask("TEST-ODBC\norvikpg\nu\np\n5\n\n-1\n-1\n-1\n-1\n");
  EXPECT_NE(reply.find("600\noperation is not allowed"), std::string::npos) << reply;
  EXPECT_NE(Ask(PgLogin(test::kDbPassword)).find("600\noperation is not allowed"),
            std::string::npos);
}

}  // namespace
}  // namespace orvik
