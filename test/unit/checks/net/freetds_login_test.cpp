// MS SQL and Sybase logins through FreeTDS's own client library, against loopback ports where
// no database server answers: a closed port, and a server that accepts the connection and then
// stays silent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "checks/net/tds_login.h"
#include "core/handlers.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

class FreeTdsLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFlagReader(nullptr); }
  void TearDown() override { SetSybaseTimeLimit(0); }

  static std::vector<std::string> Login(void (*handler)(std::string&, const std::string&,
                                                        TTestHostRec&),
                                        int port) {
    std::string reply;
    TTestHostRec host;
    handler(reply, "127.0.0.1:" + std::to_string(port) + "\nmaster\nsa\nwrong\n0\n0\n0", host);
    return test::ReplyLines(reply);
  }
};

TEST_F(FreeTdsLoginTest, ClosedPortAnswersServerConnectionError) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  for (auto handler : {HandleMsSQL, HandleSybase}) {
    const auto lines = Login(handler, closed.Port());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2");
    EXPECT_EQ(lines[2].rfind("Server connection error: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("Connection refused"), std::string::npos) << lines[2];
  }
}

// The login gives up at the time limit (shortened here so that the test is quick), also over
// TDS 5.0, whose logout after a time-out would otherwise wait on the silent server for ever.
TEST_F(FreeTdsLoginTest, SilentServerEndsTheLoginAtTheTimeLimit) {
  test::TcpScript silent([](const std::string&) { return test::TcpScript::Answer{}; });
  SetSybaseTimeLimit(1);
  for (auto handler : {HandleMsSQL, HandleSybase}) {
    const auto lines = Login(handler, silent.Port());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2");
    EXPECT_EQ(lines[2].rfind("Server connection error: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("timed out"), std::string::npos) << lines[2];
  }
}

}  // namespace
}  // namespace orvik
