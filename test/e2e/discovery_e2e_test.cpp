// Network discovery data through the active agent: the server loads a LAN list, a test of a host
// inside it is merged into the host list and reported as a host result; bad LAN data is refused
// and leaves the loaded list in place.
#include <gtest/gtest.h>

#include <string>

#include "peer/peer_netdata.h"
#include "peer/peer_server.h"
#include "support/active_agent_test.h"
#include "support/test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Disc!1";
const char* const kAgent = "e2e-discovery";
// The key the server scrambles its discovery strings with, given to the agent as a setting.
const char* const kServerKey = "e2e-server-key,0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOP";

NetLan LoopbackLan() {
  NetLan lan;
  lan.id = 3;
  lan.agent = 0;
  lan.lowIP = NetIp("127.0.0.1");
  lan.highIP = NetIp("127.0.0.20");
  lan.description = "loopback";
  lan.hostSection = true;
  NetHost known;
  known.ip = NetIp("127.0.0.9");
  known.hostname = "known9";
  lan.hosts = {known};
  return lan;
}

class DiscoveryE2E : public ActiveAgentTest {
 protected:
  void SetUp() override {
    data.Write("local.reg",
               "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Acme]\r\n\"Level\"=dword:0000002a\r\n");
    StartAgent(kAgent, kPassword,
               std::string("[Registry]\r\nFolder=") + data.Path() +
                   "\r\n[Discovery]\r\nStreamKey=" + kServerKey + "\r\n");
  }
  TempDir data{"orvik-e2e-discovery"};
};

TEST_F(DiscoveryE2E, ATestedHostInsideALoadedLanIsReportedAsAHostResult) {
  NetStreamHeader header;
  header.maxID = 3;
  ASSERT_TRUE(server->Send("nmlansupdate\n0\n0\n" + NetDataStream(header, {LoopbackLan()},
                                                                   kServerKey)));
  // The list is there when a LAN over the same range is refused.
  NetLan again = LoopbackLan();
  again.id = 4;
  again.lowIP = NetIp("127.0.0.10");
  again.highIP = NetIp("127.0.0.30");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\n" + NetLanRecord(again), "300\n"),
            "300\nLAN not created\n\r");

  const std::size_t from = server->Messages().size();
  EXPECT_EQ(RunTest(41, "TEST-Reg", "127.0.0.5\n2147483650\nSoftware\\Acme\nLevel\n1\n"),
            "200\n3\n42");
  auto message = server->WaitMessage(
      [](const std::string& m) { return m.rfind("orviknetHostRes\n", 0) == 0; }, 30s, from);
  ASSERT_TRUE(message);
  auto result = DecodeNetHostResult(message->text);
  ASSERT_TRUE(result) << message->text;
  EXPECT_EQ(result->lanId, -1);  // no scan was requested yet
  EXPECT_FALSE(result->replace);
  EXPECT_EQ(result->count, 1);
  EXPECT_EQ(result->ip, NetIp("127.0.0.5"));
  EXPECT_EQ(result->roles, 0x100);
  EXPECT_GT(result->changed, 40000.0);

  // Corrupt data is refused and the loaded list stays: the range is still taken.
  std::string corrupt = NetDataStream(header, {LoopbackLan()}, kServerKey);
  corrupt.resize(corrupt.size() - 10);
  EXPECT_EQ(Exchange("nmlansupdate\n1\n0\n" + corrupt, "501\n"),
            "501\n Cannot process LAN data\n\r");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\n" + NetLanRecord(again), "300\n"),
            "300\nLAN not created\n\r");
  EXPECT_EQ(Exchange("nmaddlan\n0000000000000000\nshort", "501\n"),
            "501\nInvalid AddLAN params\n\r");
}

}  // namespace
