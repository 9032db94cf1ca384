// The active agent checks an event log of the event store for the server: the first check only
// reports where the log stands; later checks in the one-by-one mode report each new match.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/server_vocabulary.h"
#include "common/dates.h"
#include "core/request_text.h"
#include "peer/peer_server.h"
#include "platform/event_store.h"
#include "support/active_agent_test.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Events!1";
const char* const kAgent = "e2e-events";

class EventLogE2E : public test::ActiveAgentTest {
 protected:
  void SetUp() override {
    // Checks through the newer interface take turns per machine.
    StartAgent(kAgent, kPassword,
               "[Misc]\r\nEventStoreFolder=" + store.Path() + "\r\nVistaEvLogMode=1\r\n");
  }

  std::string RunTest(int id, const std::string& params) {
    return ActiveAgentTest::RunTest(id, "TEST-NTLog2", params, 30s);
  }

  void Write(std::vector<platform::TEventRecord> records) {
    ASSERT_EQ(platform::AppendEvents(store.File("Application.evt"), records), platform::kEvtOk);
  }

  static platform::TEventRecord Event(uint32_t time, uint32_t id, const std::u16string& text) {
    platform::TEventRecord r;
    r.FTimeGenerated = time;
    r.FTimeWritten = time;
    r.FEventID = id;
    r.FEventType = platform::EVENTLOG_ERROR_TYPE;
    r.FSource = u"Backup";
    r.FComputer = u"e2e-host";
    r.FStrings = {text};
    return r;
  }

  // A one-by-one check of identifier 42 from the given position, through the classic interface
  // or the newer one (the last line); the newer one also asks for level 2 (errors).
  static std::string Request(const std::string& stamp, const std::string& position,
                             bool newer = false) {
    return std::string(newer ? "localhost" : "") + "\nApplication\nBackup\n\n\n1\n" + stamp + "\n" +
           position + "\n0\n\n1\n%0D%0A42%0D%0A\n0\n\n" + (newer ? "1\n001000\n" : "0\n11111\n") +
           "\n\n\n\n0\n0\n0\n0\n" + (newer ? "1\n" : "0\n");
  }

  // A first check, then three matches reported one per check, then none.
  void FirstCheckThenOneMatchPerCheck(bool newer) {
    const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr)) - 3600;
    Write({Event(t0, 1, u"started")});
    std::string first = RunTest(1, Request("30121899000000", "0", newer));
    // The position is the newest record: position 0 (classic), next record number 2 (newer).
    ASSERT_EQ(first.substr(0, 8), newer ? "200\n0\n2\n" : "200\n0\n0\n") << first;
    std::string stamp = GetLineN(first, 4, false);
    std::string position = GetLineN(first, 3, false);

    Write({Event(t0 + 10, 42, u"tape 1 failed"), Event(t0 + 20, 7, u"other"),
           Event(t0 + 30, 42, u"tape 2 failed"), Event(t0 + 40, 42, u"tape 3 failed")});
    for (int check = 0; check < 3; ++check) {
      std::string reply = RunTest(2 + check, Request(stamp, position, newer));
      ASSERT_EQ(GetLineN(reply, 1, false), "200") << reply;
      EXPECT_EQ(GetLineN(reply, 2, false), std::to_string(3 - check)) << reply;
      EXPECT_EQ(GetLineN(reply, 6, false), "Backup") << reply;
      // The type (classic) or level (newer) of an error event.
      EXPECT_EQ(GetLineN(reply, 9, false), newer ? "2" : "1") << reply;
      const std::string insert = "tape " + std::to_string(check + 1) + " failed";
      EXPECT_EQ(GetLineN(reply, 11, false),
                "Message not found.  Insertion strings:" + (newer ? "" : insert))
          << reply;
      position = GetLineN(reply, 3, false);
      stamp = GetLineN(reply, 4, false);
    }
    std::string last = RunTest(9, Request(stamp, position, newer));
    EXPECT_EQ(GetLineN(last, 2, false), "0") << last;
  }

  test::TempDir store{"orvik-e2e-events"};
};

TEST_F(EventLogE2E, FirstCheckThenOneMatchPerCheck) { FirstCheckThenOneMatchPerCheck(false); }

TEST_F(EventLogE2E, NewerInterfaceReportsOneMatchPerCheck) { FirstCheckThenOneMatchPerCheck(true); }

}  // namespace
