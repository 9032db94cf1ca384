// SNMP table walks and IPMI readings whose caller has gone: a slow but sound device read
// through the agents stops being asked soon after nobody can receive the reply (the passive
// agent's caller closes its connection, the active agent's server link is switched off, either
// agent stops), while a caller that waits gets the whole table, on the active agent also across
// a reconnect.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_passive_client.h"
#include "support/active_agent_test.h"
#include "support/passive_agent_test.h"
#include "support/reply_lines.h"
#include "unit/checks/devices/device_test_util.h"
#include "unit/checks/devices/rmcp_responder.h"
#include "unit/snmp/snmp_engine_agent.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTimeout = 1000ms;  // of one attempt
constexpr int kRetries = 2;        // attempts of one exchange
constexpr auto kAnswerDelay = 200ms;
const std::string kCol = "1.3.6.1.4.1.99.1.1";

// When a device's requests arrived.
class RequestLog {
 public:
  void Note() {
    std::lock_guard<std::mutex> g(mu_);
    times_.push_back(Clock::now());
  }

  std::size_t Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return times_.size();
  }

  bool WaitRequests(std::size_t n, Clock::duration bound) {
    const auto end = Clock::now() + bound;
    while (Requests() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits, at most until the bound, for a time-out window in which no request came; the time of
  // the last request before it, or nothing when the requests kept coming.
  std::optional<Clock::time_point> WaitQuiet(Clock::duration bound) {
    const auto end = Clock::now() + bound;
    for (;;) {
      Clock::time_point last;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!times_.empty()) last = times_.back();
      }
      if (Clock::now() - last > kTimeout + kAnswerDelay) return last;
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// A sound version-1 agent on loopback whose every answer comes 0.2 s late.
class SlowTable : public RequestLog {
 public:
  explicit SlowTable(int rows) : agent_(Rows(rows)) {
    agent_.SetFilter([this](const TSNMPRec&) {
      Note();
      std::this_thread::sleep_for(kAnswerDelay);
      return true;
    });
  }

  // The request text of a walk of the whole column (no row limit to speak of).
  std::string TableRequestParams() const {
    TSnmpToolRec rec = agent_.Rec(0);
    rec.Timeout = static_cast<int32_t>(kTimeout.count());
    rec.Retries = kRetries;
    return SnmpBlock(rec) + "\n" + kCol + "\n1000000\n-1\n\n";
  }

 private:
  static std::vector<AgentRow> Rows(int rows) {
    std::vector<AgentRow> out;
    for (int i = 1; i <= rows; ++i) out.push_back(Gauge(kCol + "." + std::to_string(i), i));
    out.push_back(Str("1.3.6.1.4.1.99.1.2.1", "after"));
    return out;
  }

  EngineAgent agent_;
};

// A management controller on loopback with a repository of many temperature sensors, whose
// every answer to a command of the session comes 0.2 s late.
class SlowController : public RequestLog {
 public:
  explicit SlowController(int records) {
    for (int i = 1; i <= records; ++i) {
      bmc_.AddRecord({.number = static_cast<uint8_t>(i), .name = "T" + std::to_string(i)});
    }
    bmc_.command = [this](uint8_t, uint8_t, const std::string&) -> std::optional<std::string> {
      Note();
      std::this_thread::sleep_for(kAnswerDelay);
      return std::nullopt;
    };
  }

  // "TEST-ipmi" for the highest temperature: mode, host, port, user, password, time-out,
  // retries, privilege, algorithms, sensor type, filter, warnings, highest, mask.
  std::string RequestParams() const {
    return "1\n127.0.0.1\n" + std::to_string(bmc_.Port()) + "\n" + bmc_.user + "\n" +
           bmc_.password + "\n" + std::to_string(kTimeout.count()) + "\n" +
           std::to_string(kRetries) + "\n4\n1\n1\n1\n1\n\n1\n1\n0\n";
  }

 private:
  RmcpResponder bmc_;
};

// A walk that went on after the moment its caller left must have stopped asking the device
// within one exchange (time-out x retries) of it, or within the bound given.
void ExpectWalkEnded(RequestLog& table, Clock::time_point left, const char* what,
                     Clock::duration within = kTimeout * kRetries) {
  const std::optional<Clock::time_point> last = table.WaitQuiet(10s);
  ASSERT_TRUE(last) << "the walk still asks the device 10 s after " << what << " ("
                    << table.Requests() << " requests)";
  EXPECT_LE(*last - left, within)
      << "a request came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(*last - left).count() << " ms after "
      << what;
}

// The row count of a "TEST-SNMPTable" reply ("200", time, found value, row count, ...).
std::string RowCount(const std::string& reply) {
  const std::vector<std::string> lines = ReplyLines(reply);
  return lines.size() > 3 && lines[0] == "200" ? lines[3] : "(not a table: " + reply + ")";
}

class PassiveWalkCallerGone : public PassiveAgentTest {
 protected:
  void SetUp() override { StartAgent(); }

  // Opens a connection and sends the walk of the table on it, without reading the reply.
  void SendWalk(peer::PassiveClient& client, SlowTable& table) {
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send(
        {.password = kAgentPassword, .text = "TEST-SNMPTable\n" + table.TableRequestParams()}));
    ASSERT_TRUE(table.WaitRequests(3, 10s)) << agent.Output();
  }
};

TEST_F(PassiveWalkCallerGone, AWalkEndsWhenItsCallerClosesWhileAWaitingCallerGetsTheWholeTable) {
  SlowTable abandoned(1000), waited(12);
  auto waiting = std::async(std::launch::async,
                            [&] { return Ask("TEST-SNMPTable\n" + waited.TableRequestParams()); });
  peer::PassiveClient leaving;
  SendWalk(leaving, abandoned);
  leaving.Close();
  ExpectWalkEnded(abandoned, Clock::now(), "the caller closed its connection");

  const std::string reply = waiting.get();
  ASSERT_EQ(reply.rfind(kLoopbackHostPrefix, 0), 0u) << reply;
  EXPECT_EQ(RowCount(reply.substr(kLoopbackHostPrefix.size())), "12");
}

// The sensor records of a slow controller are read one exchange after another: once the caller
// has closed, the controller is asked nothing more than the exchange then under way.
TEST_F(PassiveWalkCallerGone, AnIpmiReadingEndsWhenItsCallerCloses) {
  SlowController controller(60);
  peer::PassiveClient leaving;
  ASSERT_TRUE(leaving.Connect(port));
  ASSERT_TRUE(leaving.Send(
      {.password = kAgentPassword, .text = "TEST-ipmi\n" + controller.RequestParams()}));
  ASSERT_TRUE(controller.WaitRequests(10, 30s)) << agent.Output();
  leaving.Close();
  const std::size_t atClose = controller.Requests();
  ASSERT_TRUE(controller.WaitQuiet(10s))
      << "the controller is still asked 10 s after the caller closed (" << controller.Requests()
      << " requests)";
  EXPECT_LE(controller.Requests(), atClose + 1);
}

TEST_F(PassiveWalkCallerGone, StopEndsARunningWalk) {
  SlowTable table(1000);
  peer::PassiveClient caller;
  SendWalk(caller, table);
  const auto stopping = Clock::now();
  const int status = StopAgent(agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.Output();
  // A stop does not wait for the exchange in flight.
  ExpectWalkEnded(table, stopping, "the agent was told to stop", kTimeout);
  EXPECT_TRUE(caller.WaitClosed(1000));
}

class ActiveWalkCallerGone : public ActiveAgentTest {
 protected:
  static constexpr const char* kName = "e2e-walk";
  static constexpr const char* kPassword = "e2e-Walk!1";

  // With the manager link, which may reload the settings.
  void SetUp() override { StartAgent(kName, kPassword, "", true); }

  void SendWalk(int id, SlowTable& table) {
    ASSERT_TRUE(
        server->Send(peer::TestRequest(id, 0, "TEST-SNMPTable", table.TableRequestParams())));
    ASSERT_TRUE(table.WaitRequests(3, 10s)) << agent.Child().Output();
  }
};

// The server is the caller, whichever connection brings it: a walk goes on while the link is
// lost and logged in anew (a new session key, as nothing was queued meanwhile), and its whole
// table is sent on the new connection.
TEST_F(ActiveWalkCallerGone, AWalkGoesOnThroughAReconnectAndItsWholeTableArrives) {
  SlowTable table(60);
  const std::size_t from = server->Messages().size();
  SendWalk(1, table);
  ASSERT_TRUE(table.WaitRequests(10, 10s)) << agent.Child().Output();  // some 2 s into the walk
  server->Drop();
  ASSERT_TRUE(server->WaitAcceptedLogins(2, 30s)) << agent.Child().Output();
  const auto result = server->WaitMessage(
      [](const std::string& m) {
        const auto decoded = peer::DecodeTestResult(m);
        return decoded && decoded->id == 1;
      },
      60s, from);
  ASSERT_TRUE(result) << "no result after " << table.Requests() << " requests\n"
                      << agent.Child().Output();
  const std::string reply = peer::DecodeTestResult(result->text)->reply;
  ASSERT_EQ(reply.rfind(kLoopbackHostPrefix, 0), 0u) << reply;
  EXPECT_EQ(RowCount(reply.substr(kLoopbackHostPrefix.size())), "60");
}

// Settings that point the server link elsewhere switch it off first: the walk that came on it
// ends, and the link logs in to the new server.
TEST_F(ActiveWalkCallerGone, SwitchingTheLinkToAnotherServerEndsARunningWalk) {
  SlowTable table(1000);
  SendWalk(1, table);
  ActivePeers other(kName, kPassword);
  agent.WriteIni(ActiveIniText(kName, other.server->Port(), manager->Port(), kPassword));
  const auto reloading = Clock::now();
  ASSERT_TRUE(manager->Send("ReloadCfg\n"));
  ASSERT_TRUE(other.server->WaitAcceptedLogins(1, 30s)) << agent.Child().Output();
  // The status timer (every half second) finds the new settings and switches the link off.
  ExpectWalkEnded(table, reloading, "the settings were reloaded");
}

TEST_F(ActiveWalkCallerGone, StopEndsARunningWalk) {
  SlowTable table(1000);
  SendWalk(1, table);
  const auto stopping = Clock::now();
  const int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                             << agent.Child().Output();
  ExpectWalkEnded(table, stopping, "the agent was told to stop", kTimeout);
}

}  // namespace
