// "TEST-ODBC" through the passive agent against a SQLite data source in a private configuration,
// many times in one agent, which then ends as a stopped service does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/db_peers.h"
#include "support/passive_agent_test.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

class OdbcE2eTest : public test::PassiveAgentTest {
 protected:
  test::TempDir FOdbc{"odbc-e2e"};
};

// The driver manager loads and unloads the driver with every test; nothing those loads leave
// behind may be lost. In sanitizer builds the agent's leak check at its end reports it, and the
// report fails the test.
TEST_F(OdbcE2eTest, RepeatedTestsLeaveNoLeakWhenTheAgentEnds) {
  ASSERT_FALSE(test::OdbcDriverPath("libsqlite3odbc.so").empty())
      << "no SQLite ODBC driver: scripts/setup installs libsqliteodbc";
  StartAgent({.Settings = [](TAgentSettings& s) { s.Tests.ODBC = true; },
              .Env = {{"ODBCINI", test::WriteOdbcIni(FOdbc, 1, 1)}, {"ODBCSYSINI", FOdbc.Path()}}});
  for (int i = 0; i < 20; ++i) {
    const auto lines = AskLines("TEST-ODBC\norviklite\n\n\n10\nselect 7, 'seven'\n1\n2\n1\n1\n");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[2] + "|" + lines[3] + "|" + lines[4] + "|" + lines[5], "seven|12|7|4");
  }
  const int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.Output();
}

}  // namespace
}  // namespace orvik
