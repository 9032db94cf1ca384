// The login layer of the database tests without a server: the request and its 501 and 600
// answers, the status rule, the reply and host record, the lock of serialised logins, and the
// client libraries' "not found" answers with the retry on the next request.
#include "checks/net/sql_login.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "checks/net/odbc_client.h"
#include "checks/net/odbc_check.h"
#include "checks/net/sql_checks.h"
#include "core/handlers.h"
#include "core/req_params.h"
#include "support/proc.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

class SqlLoginTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFlagReader(nullptr); }
};

TEST_F(SqlLoginTest, MalformedRequestsAnswer501AndLeaveTheHostRecord) {
  const std::vector<std::string> bad = {
      "",                                     // nothing at all
      "db.example\nmondb\nu\np\n5432\n0",     // six lines
      "db.example\nmondb\nu\np\nport\n0\n0",  // port not a number
      "db.example\nmondb\nu\np\n5432\nx\n0",  // protocol not a number
      "db.example\nmondb\nu\np\n5432\n0\n",   // line 7 empty
      "\nmondb\nu\np\n5432\n0\n0",            // no host
  };
  bool called = false;
  const TSqlLoginFunc login = [&](const TSqlLoginRequest&, std::string&) {
    called = true;
    return true;
  };
  for (const auto& params : bad) {
    SCOPED_TRACE(params);
    std::string reply;
    TTestHostRec host;
    host.Fhost = "kept";
    RunSqlLoginTest(reply, params, host, "Postgre", false, login);
    EXPECT_EQ(reply, "501\nWrong parameter");
    EXPECT_EQ(host.Fhost, "kept");
  }
  EXPECT_FALSE(called);
  TSqlLoginRequest request;
  ASSERT_TRUE(ParseSqlLoginRequest(" h \n d \n u \n p \n -5 \n 2 \n 0 ", request));
  EXPECT_EQ(request.Host, "h");
  EXPECT_EQ(request.Database, "d");
  EXPECT_EQ(request.Login, "u");
  EXPECT_EQ(request.Password, "p");
  EXPECT_EQ(request.Port, -5);
  EXPECT_EQ(request.Protocol, 2);
}

TEST_F(SqlLoginTest, DisabledTestsAnswer600) {
  SetFlagReader([](bool, const std::string& key) { return key != "Postgre" && key != "ODBC"; });
  std::string reply;
  TTestHostRec host;
  HandlePGSQL(reply, "h\nd\nu\np\n1\n0\n0", host);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  HandleODBC(reply, "dsn\nu\np\n5\n\n-1\n-1\n-1\n-1", host);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  SetFlagReader([](bool, const std::string&) { return true; });
  for (const char* params : {"dsn\nu\np\nfive\n\n-1\n-1\n-1\n-1", "dsn\nu\np\n5\n\n-1\n-1\n-1",
                             "dsn\nu\np\n5\nselect 1\n1\n1\n1\nx"}) {
    HandleODBC(reply, params, host);
    EXPECT_EQ(reply, "501\nWrong parameter") << params;
  }
}

TEST_F(SqlLoginTest, StatusErrorTextAndHostRecordFollowTheOutcome) {
  struct TCase {
    const char* Name;
    TSqlLoginFunc Login;
    std::string Status, Error;
  };
  const std::vector<TCase> cases = {
      {"accepted", [](const TSqlLoginRequest&, std::string&) { return true; }, "1", ""},
      {"refused with the client's message",
       [](const TSqlLoginRequest&, std::string& e) {
         e = "FATAL: no\r\nsecond line";
         return false;
       },
       "2", "FATAL: no%0D%0Asecond line"},
      {"exception",
       [](const TSqlLoginRequest&, std::string&) -> bool { throw std::runtime_error("boom\n!"); },
       "3", "boom%0A!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string reply;
    TTestHostRec host;
    RunSqlLoginTest(reply, "10.1.2.3\nd\nu\np\n1\n0\n0", host, "MySQL", false, c.Login);
    const auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[0], "200");
    EXPECT_EQ(lines[1], c.Status);
    EXPECT_EQ(lines[2], c.Error);
    EXPECT_EQ(host.NewIP, 0x0A010203u);
    EXPECT_EQ(host.Fhost, "");
    EXPECT_EQ(host.hostOk, c.Status == "1");
  }
}

TEST_F(SqlLoginTest, SerialisedLoginsHoldTheDatabaseLoginLock) {
  for (bool serialised : {true, false}) {
    bool heldByOther = false;
    std::string reply;
    TTestHostRec host;
    RunSqlLoginTest(reply, "h\nd\nu\np\n1\n0\n0", host, "Sybase", serialised,
                    [&](const TSqlLoginRequest&, std::string&) {
                      heldByOther = !DbLoginLock().try_lock();
                      if (!heldByOther) DbLoginLock().unlock();
                      return true;
                    });
    EXPECT_EQ(heldByOther, serialised);
  }
}

// Run before anything binds the real libraries in this process.
TEST_F(SqlLoginTest, MissingClientLibrariesAnswerNotFoundAndAreTriedAgain) {
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  const std::string params = "127.0.0.1\nmondb\nu\np\n" + std::to_string(closed.Port()) + "\n0\n0";
  struct TCase {
    const char* Name;
    void (*SetNames)(std::vector<std::string>);
    void (*Handler)(std::string&, const std::string&, TTestHostRec&);
    std::vector<std::string> Missing;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {"PostgreSQL",
       SetPgSqlLibraryNames,
       HandlePGSQL,
       {"libpq-orvik-missing.so.5"},
       "Dynamic library libpq-orvik-missing.so.5 not found"},
      {"MySQL",
       SetMySqlLibraryNames,
       HandleMySQL,
       {"libmariadb-orvik-missing.so.3", "libmysqlclient-orvik-missing.so.21"},
       "Dynamic library libmariadb-orvik-missing.so.3 (libmysqlclient-orvik-missing.so.21) not "
       "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.SetNames(c.Missing);
    std::string reply;
    TTestHostRec host;
    c.Handler(reply, params, host);
    auto lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[1], "3");
    EXPECT_EQ(lines[2], c.Text);
    EXPECT_FALSE(host.hostOk);
    // The next request loads the library: the closed port is now refused by the client.
    c.SetNames({});
    c.Handler(reply, params, host);
    lines = test::ReplyLines(reply);
    ASSERT_EQ(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[1], "2") << reply;
    EXPECT_FALSE(lines[2].empty());
  }
}

TEST_F(SqlLoginTest, MissingDriverManagerAnswers301AndIsTriedAgain) {
  const std::string params = "orvik-no-such-source\nu\np\n5\n\n-1\n-1\n-1\n-1";
  SetOdbcLibraryName("libodbc-orvik-missing.so.2");
  std::string reply;
  TTestHostRec host;
  HandleODBC(reply, params, host);
  EXPECT_EQ(reply.rfind("301\nlibodbc-orvik-missing.so.2: cannot open", 0), 0u) << reply;
  SetOdbcLibraryName("");
  HandleODBC(reply, params, host);
  EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("not found"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("libodbc"), std::string::npos) << reply;
}

// The driver manager's configuration reader is held open from the first check that finds it, not
// only when the first check does: one installed after that check stays loaded once the next ends.
TEST_F(SqlLoginTest, ConfigurationReaderIsHeldFromTheFirstCheckThatFindsIt) {
  // A library that nothing else in this process loads stands in for the reader.
  const char* const reader = "libodbccr.so.2";
  ASSERT_EQ(::dlopen(reader, RTLD_NOW | RTLD_NOLOAD), nullptr);
  const std::string params = "orvik-no-such-source\nu\np\n5\n\n-1\n-1\n-1\n-1";
  std::string reply;
  TTestHostRec host;
  SetOdbcInstallerName("libodbccr-orvik-missing.so.2");
  HandleODBC(reply, params, host);
  EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
  SetOdbcInstallerName(reader);
  for (int check = 0; check < 2; ++check) {
    HandleODBC(reply, params, host);
    EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
    void* held = ::dlopen(reader, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(held, nullptr) << check;
    if (held != nullptr) ::dlclose(held);
  }
  SetOdbcInstallerName("");
}

}  // namespace
}  // namespace orvik
