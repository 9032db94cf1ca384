// "TEST-ODBC" without a database daemon: the SQLite data source through the service requests,
// and data sources whose server takes the connection and never says a word.
#include "checks/net/odbc_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "checks/net/db_handlers.h"
#include "core/handlers.h"
#include "support/db_peers.h"
#include "support/proc.h"
#include "support/reply_lines.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

// Data sources in a private configuration: "orvikpg" and "orvikmy" lead to a server that
// answers nothing, "orviklite" is SQLite in the folder. One configuration serves the whole
// suite: the driver manager keeps what it read of the first one for the rest of the process.
class OdbcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>("odbc-unit");
    silent_ = std::make_unique<test::TcpScript>(
        [](const std::string&) { return test::TcpScript::Answer{}; });
    setenv("ODBCINI", test::WriteOdbcIni(*dir_, silent_->Port(), silent_->Port()).c_str(), 1);
    setenv("ODBCSYSINI", dir_->Path().c_str(), 1);
    test::KeepOdbcDriversLoaded();
  }
  static void TearDownTestSuite() {
    unsetenv("ODBCINI");
    unsetenv("ODBCSYSINI");
    silent_.reset();
    dir_.reset();
  }

  static std::unique_ptr<test::TempDir> dir_;
  // Takes each connection, reads what comes and keeps it open without a word.
  static std::unique_ptr<test::TcpScript> silent_;
};
std::unique_ptr<test::TempDir> OdbcTest::dir_;
std::unique_ptr<test::TcpScript> OdbcTest::silent_;

TEST_F(OdbcTest, AlsoAServiceRequest) {
  RegisterDatabaseHandlers();
  std::string reply;
  ASSERT_TRUE(
      CallServiceHandler("TEST-ODBC", reply, "orviklite\n\n\n10\nselect 7, 'seven'\n1\n2\n1\n1"));
  const auto lines = test::ReplyLines(reply);
  ASSERT_EQ(lines.size(), 6u) << reply;
  EXPECT_EQ(lines[0], "200");
  EXPECT_EQ(lines[1].find_first_not_of("0123456789"), std::string::npos) << reply;
  EXPECT_EQ(lines[2] + "|" + lines[3] + "|" + lines[4] + "|" + lines[5], "seven|12|7|4");
  ClearRegisteredHandlers();
}

// A user or password that holds connection-string syntax stays a value: here a user that would
// point the SQLite data source at a database that cannot be opened.
TEST_F(OdbcTest, LoginValuesCannotAddConnectionKeywords) {
  const std::string missing = dir_->Path() + "/missing/x.db";
  for (const std::string& login : {"u;Database=" + missing + "\npass", "u\np;Database=" + missing,
                                   "u\n{p}};Database=" + missing + ";}"}) {
    SCOPED_TRACE(login);
    std::string reply;
    TTestHostRec host;
    HandleODBC(reply, "orviklite\n" + login + "\n10\nselect 7\n1\n1\n-1\n-1", host);
    EXPECT_EQ(reply.rfind("200\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\n7\n"), std::string::npos) << reply;
  }
}

// The login gives up after the request's own time-out (2 s here), well before the 30 s that a
// time-out of 0 stands for.
TEST_F(OdbcTest, StalledServerEndsTheLoginAtTheTimeOut) {
  for (const char* dsn : {"orvikpg", "orvikmy"}) {
    SCOPED_TRACE(dsn);
    auto pending = std::async(std::launch::async, [dsn] {
      std::string reply;
      TTestHostRec host;
      HandleODBC(reply, std::string(dsn) + "\nuser\npass\n2\n\n-1\n-1\n-1\n-1", host);
      return reply;
    });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      silent_.reset();  // the closed connection lets the login return
      FAIL() << "the login waited past the time-out";
    }
    const std::string reply = pending.get();
    EXPECT_EQ(reply.rfind("301\n", 0), 0u) << reply;
    EXPECT_GT(reply.size(), 4u) << reply;
  }
}

}  // namespace
}  // namespace orvik
