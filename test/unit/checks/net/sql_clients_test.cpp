// The MS SQL, Sybase and Oracle logins against stand-in client libraries (test/stubs): how the
// libraries fail to load, how each outcome of a login reaches the reply, that nothing the
// client opened is left behind, and one Oracle environment for concurrent logins.
//
// A library once bound stays bound for the process, so the tests of load failures come before
// the ones that log in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "checks/net/oci_login.h"
#include "checks/net/tds_login.h"
#include "core/handlers.h"
#include "support/reply_lines.h"

namespace orvik {
namespace {

// The stub's controls and counters, through a handle of our own on the same library (which
// also keeps its state while the client unloads it).
class TStub {
 public:
  TStub(const char* path, const char* counter)
      : FHandle(::dlopen(path, RTLD_NOW | RTLD_LOCAL)),
        FCounter(Get<int (*)(const char*)>(counter)) {}
  ~TStub() {
    if (FHandle != nullptr) ::dlclose(FHandle);
  }
  template <typename F>
  F Get(const char* name) const {
    return FHandle != nullptr ? reinterpret_cast<F>(::dlsym(FHandle, name)) : nullptr;
  }
  bool Ready() const { return FCounter != nullptr; }
  int Counter(const char* name) const { return FCounter(name); }

 private:
  void* FHandle;
  int (*FCounter)(const char*);
};

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Status and error text of a reply that got past parsing.
struct TOutcome {
  std::string Status, Error;
};

TOutcome Outcome(const std::string& reply) {
  const auto lines = test::ReplyLines(reply);
  EXPECT_EQ(lines.size(), 4u) << reply;
  if (lines.size() != 4) return {};
  EXPECT_EQ(lines[0], "200");
  return {lines[1], lines[2]};
}

// DB-Library's numbers of the protocol versions TDS 5.0 and 7.4.
constexpr int kTds50 = 2;
constexpr int kTds74 = 8;

using THandler = void (*)(std::string&, const std::string&, TTestHostRec&);

TOutcome Attempt(THandler handler, const std::string& params) {
  std::string reply;
  TTestHostRec host;
  handler(reply, params, host);
  return Outcome(reply);
}

// ---- MS SQL and Sybase --------------------------------------------------------------------

class TdsLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFlagReader(nullptr);
    ASSERT_TRUE(FStub.Ready());
    ASSERT_NE(FFailInit, nullptr);
  }
  void TearDown() override {
    FFailInit(0);
    SetSybaseLibraryNames({});
  }
  int Counter(const char* name) const { return FStub.Counter(name); }

  TStub FStub{ORVIK_SYBDB_STUB, "sybdb_stub_counter"};
  void (*FFailInit)(int) = FStub.Get<void (*)(int)>("sybdb_stub_fail_init");
};

TEST_F(TdsLoginTest, LoadFailuresAnswerStatus3AndAreTriedAgain) {
  const std::string params = "srv\nmonitor\nmon\nsecret\n0\n0\n0";
  struct TCase {
    const char* Name;
    std::string Library;
    bool FailInit;
    std::string Error;
  };
  const std::vector<TCase> cases = {
      {"missing", "libsybdb-orvik-missing.so.5", false,
       "Dynamic library libsybdb-orvik-missing.so.5 not found"},
      {"an entry point missing", ORVIK_SYBDB_NOEXPORT_STUB, false,
       FileName(ORVIK_SYBDB_NOEXPORT_STUB) + " version mismatch"},
      {"initialisation fails", ORVIK_SYBDB_STUB, true, "DBInit error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetSybaseLibraryNames({c.Library});
    FFailInit(c.FailInit);
    const TOutcome outcome = Attempt(HandleSybase, params);
    EXPECT_EQ(outcome.Status, "3");
    EXPECT_EQ(outcome.Error, c.Error);
  }
  // The failed initialisation unloaded the library: the next login initialises it afresh.
  FFailInit(0);
  EXPECT_EQ(Attempt(HandleSybase, params).Status, "1");
  EXPECT_EQ(Counter("init"), 2);
}

TEST_F(TdsLoginTest, OutcomesOfALoginReachTheReply) {
  SetSybaseLibraryNames({ORVIK_SYBDB_STUB});
  const std::string longName(64, 'u');
  struct TCase {
    const char* Name;
    THandler Handler;
    std::string Params;
    std::string Status, Error;
    int Version;  // protocol version asked for, 0 when no connection is opened
  };
  const std::vector<TCase> cases = {
      {"accepted", HandleSybase, "srv\nmonitor\nmon\nsecret\n0\n0\n0", "1", "", kTds50},
      {"accepted without a database", HandleMsSQL, "srv\n\nmon\nsecret\n0\n0\n0", "1", "", kTds74},
      {"refused by the server", HandleMsSQL, "srv\nmonitor\nmon\nwrong\n0\n0\n0", "2",
       "Server connection error: Login failed for user 'mon'.; Login incorrect.", kTds74},
      {"no server", HandleSybase, "closed\nmonitor\nmon\nsecret\n0\n0\n0", "2",
       "Server connection error: Unable to connect: server is unavailable or does not exist "
       "(Connection refused)",
       kTds50},
      {"no such database", HandleMsSQL, "srv\nsales\nmon\nsecret\n0\n0\n0", "2",
       "Database 'sales' does not exist.", kTds74},
      {"login record refuses the user", HandleSybase,
       "srv\nmonitor\n" + longName + "\nsecret\n0\n0\n0", "2", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int opens = Counter("opens");
    const TOutcome outcome = Attempt(c.Handler, c.Params);
    EXPECT_EQ(outcome.Status, c.Status);
    EXPECT_EQ(outcome.Error, c.Error);
    EXPECT_EQ(Counter("opens"), opens + (c.Version != 0 ? 1 : 0));
    if (c.Version != 0) {
      EXPECT_EQ(Counter("version"), c.Version);
    }
    // Every login record freed and every session closed, whatever the outcome.
    EXPECT_EQ(Counter("logins"), 0);
    EXPECT_EQ(Counter("processes"), 0);
  }
  EXPECT_EQ(Counter("logintime"), kSqlConnectTimeoutSeconds);
  EXPECT_EQ(Counter("time"), kSqlConnectTimeoutSeconds);
  const auto lastApp = FStub.Get<const char* (*)()>("sybdb_stub_last_app");
  ASSERT_NE(lastApp, nullptr);
  EXPECT_STREQ(lastApp(), "test_sql_clients_test");
}

TEST_F(TdsLoginTest, ASecondConnectClosesTheFirstSession) {
  SetSybaseLibraryNames({ORVIK_SYBDB_STUB});
  {
    TDirSybSqlConnect connection;
    connection.HostName = "srv";
    connection.Database = "monitor";
    connection.Login = "mon";
    connection.Passwd = "secret";
    connection.Connect();
    connection.Connect();
    EXPECT_TRUE(connection.Active());
    EXPECT_EQ(Counter("processes"), 1);
  }
  EXPECT_EQ(Counter("processes"), 0);
}

// ---- Oracle -------------------------------------------------------------------------------

class OciLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFlagReader(nullptr);
    ASSERT_TRUE(FStub.Ready());
  }
  void TearDown() override { SetOracleLibraryNames({}); }
  int Counter(const char* name) const { return FStub.Counter(name); }
  void ExpectNothingOpen() const {
    EXPECT_EQ(Counter("handles"), 0);
    EXPECT_EQ(Counter("attaches"), 0);
    EXPECT_EQ(Counter("sessions"), 0);
  }

  TStub FStub{ORVIK_OCI_STUB, "oci_stub_counter"};
};

TEST_F(OciLoginTest, MissingClientAnswersCannotLoadAndIsTriedAgain) {
  SetOracleLibraryNames({"libclntsh-orvik-missing.so"});
  const TOutcome outcome = Attempt(HandleOracle, "db\n\nscott\ntiger");
  EXPECT_EQ(outcome.Status, "3");
  EXPECT_EQ(outcome.Error, "Cannot load libclntsh-orvik-missing.so");
  SetOracleLibraryNames({ORVIK_OCI_STUB});
  EXPECT_NO_THROW(TOracleDB());
}

// The environment is created at the first login of the process: this test comes before any
// other Oracle login.
TEST_F(OciLoginTest, ConcurrentLoginsShareOneEnvironment) {
  SetOracleLibraryNames({ORVIK_OCI_STUB});
  if (Counter("environments") == 0) {
    // A failed creation is tried again by the next login.
    FStub.Get<void (*)(int)>("oci_stub_fail_env")(1);
    const TOutcome failed = Attempt(HandleOracle, "db\n\nscott\ntiger");
    EXPECT_EQ(failed.Status, "2");
    EXPECT_EQ(failed.Error, "OCI initialization failed");
  }
  // Each attach to "meet" waits for the other one, so both logins are open at the same time.
  std::latch start(2);
  TOutcome outcomes[2];
  std::vector<std::thread> threads;
  for (auto& outcome : outcomes) {
    threads.emplace_back([&start, &outcome] {
      start.arrive_and_wait();
      outcome = Attempt(HandleOracle, "meet\n\nscott\ntiger");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.Status, "1") << outcome.Error;
  }
  EXPECT_EQ(Counter("environments"), 1);
  EXPECT_EQ(Counter("overlaps"), 0);
  ExpectNothingOpen();
}

TEST_F(OciLoginTest, ResultsOfTheClientBecomeTheReply) {
  SetOracleLibraryNames({ORVIK_OCI_STUB});
  const auto failAlloc = FStub.Get<void (*)(uint32_t)>("oci_stub_fail_alloc");
  ASSERT_NE(failAlloc, nullptr);
  struct TCase {
    const char* Name;
    std::string Params;
    uint32_t FailAlloc;  // handle type whose allocation fails, 0 for none
    std::string Status, Error;
  };
  const std::vector<TCase> cases = {
      {"accepted", "db\nnot used\nscott\ntiger", 0, "1", ""},
      {"accepted with information", "info\n\nexpiring\ntiger", 0, "1", ""},
      {"wrong password", "db\n\nscott\nlion", 0, "2",
       "Oracle error #1017: ORA-01017: invalid username/password; logon denied"},
      {"no listener", "closed\n\nscott\ntiger", 0, "2",
       "Oracle error #12541: ORA-12541: TNS:no listener"},
      {"need data", "need-data\n\nscott\ntiger", 0, "2", "Oracle error: OCI need data"},
      {"no data", "no-data\n\nscott\ntiger", 0, "2", "Oracle error: OCI no data"},
      {"still executing", "busy\n\nscott\ntiger", 0, "2", "Oracle error: OCI still execute"},
      {"invalid handle", "bad-handle\n\nscott\ntiger", 0, "2", "Oracle error: OCI invalid handle"},
      // A failed allocation is reported by the environment, also after the error handle exists.
      {"no server handle", "db\n\nscott\ntiger", 8, "2",
       "Oracle error #1019: ORA-01019: unable to allocate memory in the user side"},
      {"no session handle", "db\n\nscott\ntiger", 9, "2",
       "Oracle error #1019: ORA-01019: unable to allocate memory in the user side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    failAlloc(c.FailAlloc);
    const TOutcome outcome = Attempt(HandleOracle, c.Params);
    EXPECT_EQ(outcome.Status, c.Status);
    EXPECT_EQ(outcome.Error, c.Error);
    ExpectNothingOpen();
  }
  EXPECT_EQ(Counter("environments"), 1);
}

// ---- Requests -----------------------------------------------------------------------------

TEST(SqlClientRequestsTest, DisabledAndMalformedRequests) {
  SetFlagReader([](bool, const std::string& key) {
    return key != "MSSQL" && key != "Sybase" && key != "Oracle";
  });
  const std::string good = "srv\nmonitor\nmon\nsecret\n1433\n0\n0";
  for (THandler handler : {HandleMsSQL, HandleSybase, HandleOracle}) {
    std::string reply;
    TTestHostRec host;
    handler(reply, good, host);
    EXPECT_EQ(reply, "600\noperation is not allowed");
  }
  SetFlagReader(nullptr);
  struct TCase {
    THandler Handler;
    std::string Params;
  };
  // The port line is not used by these logins, yet must be a number.
  const std::vector<TCase> cases = {
      {HandleMsSQL, "srv\nmonitor\nmon\nsecret\n\n0\n0"},
      {HandleSybase, "srv\nmonitor\nmon\nsecret\nport\n0\n0"},
      {HandleOracle, "\nx\nscott\ntiger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Params);
    std::string reply;
    TTestHostRec host;
    host.Fhost = "kept";
    c.Handler(reply, c.Params, host);
    EXPECT_EQ(reply, "501\nWrong parameter");
    EXPECT_EQ(host.Fhost, "kept");
  }
}

}  // namespace
}  // namespace orvik
