// The active agent controls services of the supervisor's service files for the server: it
// starts and stops them as actions, reports their state as a test and lists them for the
// editors; the services outlive the agent. It also writes an event that the event log test
// then finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/server_vocabulary.h"
#include "core/request_text.h"
#include "peer/peer_server.h"
#include "platform/service_manager.h"
#include "support/active_agent_test.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Services!1";
const char* const kAgent = "e2e-services";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServicesE2E : public test::ActiveAgentTest {
 protected:
  void SetUp() override {
    for (const char* name : {"ok", "stubborn", "badstart"}) {
      std::string file = std::string(name) + ".service";
      files.Write(file, ReadFile(std::string(ORVIK_FIXTURES_DIR) + "/services.d/" + file));
    }
    files.Write("modules", "nf_tables 364544 0 - Live 0x0000000000000000\n");
    StartAgent(kAgent, kPassword,
               "[Active_EnabledActions]\r\nStopService=1\r\nStartService=1\r\nLogEvent=1\r\n"
               "[Services]\r\nBackend=files\r\nFolder=" +
                   files.Path() + "\r\nRunFolder=" + run.Path() +
                   "\r\nKernelModules=" + files.File("modules") +
                   "\r\n[Misc]\r\nEventStoreFolder=" + store.Path() + "\r\n");
  }

  void TearDown() override {
    ActiveAgentTest::TearDown();
    long pid = ServicePid("ok");
    if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  long ServicePid(const std::string& name) {
    std::ifstream in(run.File(name + ".pid"));
    long pid = 0;
    return in >> pid ? pid : 0;
  }

  // Sends an action and returns the reply of its result.
  std::string RunAction(int id, const std::string& name, const std::string& params) {
    const std::string head = "orvikcActionRes\n0\n" + std::to_string(id) + "\n7\n8\nact\n";
    std::size_t from = server->Messages().size();
    if (!server->Send("ACTWrap1\n" + std::to_string(id) + "\n7\n8\nact\n0\n" + name + "\n" +
                      params)) {
      return "(not sent)";
    }
    auto m = server->WaitMessage(
        [&](const std::string& text) { return text.rfind(head, 0) == 0; }, 90s, from);
    if (!m) return "(no result)";
    std::string reply = m->text.substr(head.size());
    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\r") == 0) reply.resize(reply.size() - 2);
    return reply;
  }

  // "TEST-Service" mode 1 of a local service: its first two lines.
  std::string ServiceState(int id, const std::string& name) {
    std::string reply = RunTest(id, "TEST-Service", "\n" + name + "\n\n\n\n\n\n1\n");
    return GetLineN(reply, 1, false) + "\n" + GetLineN(reply, 2, false);
  }

  test::TempDir files{"orvik-e2e-svc"};
  test::TempDir run{"orvik-e2e-svcrun"};
  test::TempDir store{"orvik-e2e-svcevents"};
};

TEST_F(ServicesE2E, StartStopStateAndListOfAService) {
  EXPECT_EQ(RunAction(1, "ACT-StartService", "\nok\n\n\n\n"), "200\n");
  EXPECT_EQ(ServiceState(2, "ok"), "200\n1");
  EXPECT_EQ(RunAction(3, "ACT-StopService", "\nok\n\n\n\n"), "200\n");
  EXPECT_EQ(ServiceState(4, "ok"), "200\n0");
  EXPECT_EQ(RunAction(5, "ACT-RestartService", "\nok\n\n\n\n"), "600\noperation is not allowed");

  ASSERT_TRUE(server->Send("guisrequest\n5\n6\nGetServicesList\n\n\n\n\n\n\n14\n"));
  auto list = server->WaitMessage(
      [](const std::string& m) { return m.rfind("GUISReply\n5\n6\n", 0) == 0; }, 30s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->text,
            "GUISReply\n5\n6\n200\nbadstart\tWIN32 OWN_PROCESS\tSTOPPED\tBad start%0D%0A"
            "ok\tWIN32 OWN_PROCESS\tSTOPPED\tSleeping service%0D%0A"
            "stubborn\tWIN32 OWN_PROCESS\tSTOPPED\tStubborn service%0D%0A"
            "nf_tables\tKERNEL DRIVER\tRUNNING\tnf_tables%0D%0A\n\r");
  EXPECT_EQ(ServiceState(7, "nf_tables"), "200\n1");

  // A service keeps running when the agent that started it ends.
  EXPECT_EQ(RunAction(6, "ACT-StartService", "\nok\n\n\n\n"), "200\n");
  const long pid = ServicePid("ok");
  uint64_t started = 0;
  ASSERT_TRUE(platform::ProcessStartTime(static_cast<pid_t>(pid), started));
  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  uint64_t still = 0;
  EXPECT_TRUE(platform::ProcessStartTime(static_cast<pid_t>(pid), still));
  EXPECT_EQ(still, started);
}

TEST_F(ServicesE2E, AnEventWrittenIsFoundByTheEventLogTest) {
  // A one-by-one check of identifier 42 of the source "Nightly".
  auto request = [](const std::string& stamp, const std::string& position) {
    return "\nApplication\nNightly\n\n\n1\n" + stamp + "\n" + position +
           "\n0\n\n1\n%0D%0A42%0D%0A\n0\n\n0\n11111\n\n\n\n\n0\n0\n0\n0\n0\n";
  };
  EXPECT_EQ(RunAction(1, "ACT-LogEvent", "\n\nNightly\n2\n0\n1\nfirst\n\n\n"),
            "200\n Event has been logged on local computer.");
  std::string first = RunTest(2, "TEST-NTLog2", request("30121899000000", "0"));
  ASSERT_EQ(GetLineN(first, 1, false), "200") << first;
  EXPECT_EQ(RunAction(3, "ACT-LogEvent", "\n\nNightly\n0\n0\n42\nbackup failed\n\n\n"),
            "200\n Event has been logged on local computer.");
  std::string found = RunTest(4, "TEST-NTLog2",
                                     request(GetLineN(first, 4, false), GetLineN(first, 3, false)));
  EXPECT_EQ(GetLineN(found, 2, false), "1") << found;
  EXPECT_EQ(GetLineN(found, 11, false), "Message not found.  Insertion strings:backup failed")
      << found;
}

}  // namespace
