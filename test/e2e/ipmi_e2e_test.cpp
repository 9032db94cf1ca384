// "TEST-ipmi" and "TEST-ipmiPing" through the active agent against ipmi_sim (RMCP+ with the
// SHA-1 suites, full and compact sensor records, live thresholds).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/active_agent_test.h"
#include "support/peer_daemon.h"

using namespace orvik;
using namespace orvik::test;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Ipmi!1";
const char* const kAgent = "e2e-ipmi";

class IpmiE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PeerDaemon>("ipmi_sim"); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(sim_->Started()) << "ipmi_sim did not start";
    StartAgent(kAgent, kPassword);
  }

  // "TEST-ipmi" lines: mode, host, port, user, password, time-out, retries, privilege,
  // algorithms, sensor type, filter, warnings, highest, mask.
  static std::string Params(int mode, const std::string& algos, int type,
                            const std::string& high = "1", int mask = 0) {
    return std::to_string(mode) + "\n127.0.0.1\n" + std::to_string(sim_->Port()) +
           "\nciadmin\nciPass1\n3000\n2\n4\n" + algos + "\n" + std::to_string(type) + "\n\n1\n" +
           high + "\n" + std::to_string(mask) + "\n";
  }

  // The reply without its elapsed-time line.
  static std::string WithoutTime(const std::string& reply) {
    const size_t a = reply.find('\n'), b = reply.find('\n', a + 1);
    if (reply.compare(0, 4, "200\n") != 0 || b == std::string::npos) return reply;
    return reply.substr(0, 4) + reply.substr(b + 1);
  }

  // Whether the text is `prefix`, decimal digits, then `suffix`.
  static bool DigitsBetween(const std::string& text, const std::string& prefix,
                            const std::string& suffix) {
    if (text.size() <= prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string mid = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    return mid.find_first_not_of("0123456789") == std::string::npos;
  }

  static inline std::unique_ptr<PeerDaemon> sim_;
};

TEST_F(IpmiE2E, ChassisStatusOverEverySuite) {
  int id = 1;
  for (const char* algos : {"0\n0\n0", "1\n0\n0", "1\n1\n0", "1\n1\n1"}) {
    const std::string reply = RunTest(id++, "TEST-ipmi", Params(0, algos, 0));
    // The simulator's chassis is powered off and without faults.
    EXPECT_TRUE(DigitsBetween(reply, "200\n", "\n000000000")) << algos << ": " << reply;
  }
}

TEST_F(IpmiE2E, SensorsAgainstTheirThresholdsAndTheCacheFile) {
  EXPECT_EQ(WithoutTime(RunTest(11, "TEST-ipmi", Params(1, "1\n1\n1", 1))),
            "200\n7\n96:Temp 1");
  struct stat st {};
  const std::string cache = agent.Folder().File("h127-0-0-1.sdr");
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second test takes the records from the file.
  EXPECT_EQ(WithoutTime(RunTest(12, "TEST-ipmi", Params(1, "1\n1\n1", 1, "0"))),
            "200\n7\n40:Temp 2");
  EXPECT_EQ(WithoutTime(RunTest(13, "TEST-ipmi", Params(2, "1\n1\n0", 7, "1", 1))),
            "200\n8\nCPU1 IERR");
  const std::string none =
      WithoutTime(RunTest(14, "TEST-ipmi", Params(2, "1\n1\n0", 7)));
  EXPECT_TRUE(DigitsBetween(none, "200\n7\n", " ms")) << none;
}

TEST_F(IpmiE2E, PresencePing) {
  const std::string reply =
      RunTest(21, "TEST-ipmiPing",
                     "0\n127.0.0.1\n" + std::to_string(sim_->Port()) + "\n2000\n3\n10\n");
  EXPECT_EQ(reply.substr(0, 8), "200\n3\n3\n") << reply;
}

}  // namespace
