// The Firebird login without a server: the database path of each protocol, the handler's
// registration and enable key, the client library's "not found" answer with the retry on the
// next request, and values the client's parameter block cannot carry.
#include "checks/net/fb_login.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "checks/net/db_handlers.h"
#include "core/handlers.h"
#include "support/proc.h"
#include "support/reply_lines.h"

// LeakSanitizer's end-of-process scan crashes in its own tracer on the thread-local storage
// that the Firebird client library leaves behind ("Tracer caught signal 11"), so this program
// skips that scan; the client's logins are leak-checked by the Firebird peer tests.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace orvik {
namespace {

TEST(FbLoginTest, DatabasePathFollowsTheProtocolLine) {
  struct TCase {
    int32_t Protocol, Port;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {0, 3050, "db.example:/data/mon.fdb"},
      {0, 0, "db.example:/data/mon.fdb"},
      {0, 3051, "db.example/3051:/data/mon.fdb"},
      {0, -1, "db.example/-1:/data/mon.fdb"},
      {1, 3051, "db.example@/data/mon.fdb"},
      {2, 3051, "\\\\db.example\\/data/mon.fdb"},
      {3, 3051, "/data/mon.fdb"},
      {-1, 3050, "/data/mon.fdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Protocol) + " " + std::to_string(c.Port));
    TSqlLoginRequest request;
    request.Host = "db.example";
    request.Database = "/data/mon.fdb";
    request.Port = c.Port;
    request.Protocol = c.Protocol;
    EXPECT_EQ(FirebirdDatabasePath(request), c.Expected);
  }
}

TEST(FbLoginTest, RegisteredUnderItsCodeAndEnableKey) {
  RegisterDatabaseHandlers();
  SetFlagReader([](bool, const std::string& key) { return key != "Interbase"; });
  std::string reply;
  TTestHostRec host;
  host.Fhost = "kept";
  CallTestHandler(TestCodeByName("TEST-IBSQL"), "TEST-IBSQL", reply, "h\nd\nu\np\n1\n0\n0", host);
  SetFlagReader(nullptr);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  EXPECT_EQ(host.Fhost, "kept");
}

// Run before anything else binds the real library in this process.
TEST(FbLoginTest, MissingClientLibraryAnswersNotFoundAndIsTriedAgain) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::string params =
      "127.0.0.1\n/tmp/orvik-none.fdb\nmonitor\np\n" + std::to_string(closed.Port()) + "\n0\n0";
  SetFirebirdLibraryNames({"libfbclient-orvik-missing.so.2"});
  std::string reply;
  TTestHostRec host;
  HandleIBSQL(reply, params, host);
  auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 4u) << reply;
  EXPECT_EQ(lines[1], "3");
  EXPECT_EQ(lines[2], "Dynamic library libfbclient-orvik-missing.so.2 not found");
  EXPECT_FALSE(host.hostOk);
  // The next request binds the library: the closed port is now refused by the client itself.
  SetFirebirdLibraryNames({});
  HandleIBSQL(reply, params, host);
  lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 4u) << reply;
  EXPECT_EQ(lines[1], "2") << reply;
  EXPECT_NE(lines[2].find("Unable to complete network request"), std::string::npos) << reply;
}

// The client's parameter block gives each value one byte of length: a longer value is not
// cut to a different login but ends the attempt before anything is sent.
TEST(FbLoginTest, ValuesLongerThanTheParameterBlockAllowsEndTheAttempt) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::string port = std::to_string(closed.Port());
  const std::string longText(256, 'a');
  struct TCase {
    std::string Login, Password, Status, Error;
  };
  const std::vector<TCase> cases = {
      {longText, "p", "3", "Login is longer than 255 bytes"},
      {"monitor", longText, "3", "Password is longer than 255 bytes"},
      {std::string(255, 'a'), std::string(255, 'b'), "2", ""},  // fits: reaches the closed port
  };
  for (const auto& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleIBSQL(reply, "127.0.0.1\n/tmp/orvik-none.fdb\n" + c.Login + "\n" + c.Password + "\n" +
                           port + "\n0\n0",
                host);
    const auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[1], c.Status);
    if (c.Status == "3") {
      EXPECT_EQ(lines[2], c.Error);
    }
  }
}

}  // namespace
}  // namespace orvik
