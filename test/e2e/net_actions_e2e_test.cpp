// Network actions and the editors' list queries through the active agent: an SNMP set on snmpd,
// an SNMP trap sent to a socket of the test, and the traffic counters of a recorded three-port
// switch served by snmpsimd.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/peer_server.h"
#include "snmp/snmp_tool.h"
#include "support/active_agent_test.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/udp_script.h"
#include "unit/checks/devices/device_test_util.h"

using namespace orvik;
using namespace orvik::test;
using namespace orvik::peer;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "e2e-Act!1";
const char* const kAgent = "e2e-actions";
const char* const kSysName = "1.3.6.1.2.1.1.5.0";

class NetActionsE2E : public ActiveAgentTest {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = std::make_unique<PeerDaemon>("snmpd");
    sim_ = std::make_unique<PeerDaemon>("snmpsim");
  }
  static void TearDownTestSuite() {
    snmpd_.reset();
    sim_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(snmpd_->Started()) << "snmpd did not start";
    ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
    StartAgent(kAgent, kPassword, "[Active_EnabledActions]\r\nSNMPSet=1\r\n");
  }

  static inline std::unique_ptr<PeerDaemon> snmpd_, sim_;
};

TEST_F(NetActionsE2E, SnmpSetChangesAWritableObject) {
  const std::string name = "orvik-set-" + std::to_string(getpid());
  const std::string message =
      Exchange("ACTWrap1\n7\n8\n9\nSet the name\n1\nACT-SNMPSet\n127.0.0.1\norvikRW\n" +
                   std::string(kSysName) + "\n" + name + "\n" + std::to_string(snmpd_->Port()) +
                   "\n3000\n",
               "orvikcActionRes\n");
  EXPECT_EQ(message, "orvikcActionRes\n1\n7\n8\n9\nSet the name\n200\nSNMP Set request has been "
                     "sent\n\r");
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = snmpd_->Port();
  rec.Timeout = 3000;
  rec.Retries = 2;
  rec.SnmpVer = 1;
  rec.Community = "orvikRO";
  std::string value;
  std::u16string error;
  ASSERT_TRUE(rec.GetValue(kSysName, value, error));
  EXPECT_EQ(value, name);

  // An object the agent does not have, one it refuses to change, and an action that is not
  // enabled.
  EXPECT_EQ(Exchange("ACTWrap1\n1\n2\n3\nMissing\n0\nACT-SNMPSet\n127.0.0.1\norvikRW\n"
                     "1.3.6.1.2.1.1.99.0\nx\n" +
                         std::to_string(snmpd_->Port()) + "\n3000\n",
                     "orvikcActionRes\n"),
            "orvikcActionRes\n0\n1\n2\n3\nMissing\n301\nOID is not available\n\r");
  EXPECT_EQ(Exchange("ACTWrap1\n1\n2\n3\nUptime\n0\nACT-SNMPSet\n127.0.0.1\norvikRW\n"
                     "1.3.6.1.2.1.1.3.0\n5\n" +
                         std::to_string(snmpd_->Port()) + "\n3000\n",
                     "orvikcActionRes\n")
                .rfind("orvikcActionRes\n0\n1\n2\n3\nUptime\n301\nSNMP error: ", 0),
            0u);
  EXPECT_EQ(Exchange("ACTWrap1\n4\n5\n6\nTrap\n0\nACT-SNMPTrap\n\npublic\n\n1.3.6.1.4.1\n6\n1\n"
                     "1.3.6.1.4.1.1\nv\n4\n",
                     "orvikcActionRes\n"),
            "orvikcActionRes\n0\n4\n5\n6\nTrap\n600\noperation is not allowed\n\r");
}

TEST_F(NetActionsE2E, InterfaceTrafficTravelsAsBinaryCounters) {
  TSnmpToolRec rec;
  rec.Host = "127.0.0.1";
  rec.Port = sim_->Port();
  rec.Timeout = 3000;
  rec.Retries = 2;
  rec.SnmpVer = 1;  // 2c
  rec.Community = "traffic";
  const std::string message =
      Exchange("guisrequest\n5\n6\nGetInterfacesTraffic\n3\n" + SnmpBlock(rec), "GUISReply\n");
  const std::string head = "GUISReply\n5\n6\n200\n424242\n3\n";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  ASSERT_EQ(message.size(), head.size() + 48 + 2) << message;
  EXPECT_EQ(message.substr(message.size() - 2), "\n\r");
  const int64_t expected[6] = {5000000000, 1, INT64_MAX, 7000000000, 2, 256};
  for (int i = 0; i < 6; ++i) {
    int64_t v = 0;
    std::memcpy(&v, message.data() + head.size() + 8 * i, 8);  // little-endian here
    EXPECT_EQ(v, expected[i]) << i;
  }

  // The interface list: description, count, interfaces, then the 64-bit counters flag.
  const std::string list =
      Exchange("guisrequest\n7\n8\nGetNetworkInterfaces\n127.0.0.1\n" +
                   std::to_string(sim_->Port()) + "\ntraffic\n3000\n2\n1\n0\n\n0\n\n\n",
               "GUISReply\n");
  EXPECT_EQ(list.rfind("GUISReply\n7\n8\n200\nSwitch with three ports\n3\n1\n2\n3\nport1\n", 0),
            0u)
      << list;
  EXPECT_EQ(list.substr(list.size() - 5), "\n1\n\n\r") << list;
}

// The elements of a BER datagram, read as the test's own reader so that the trap is checked
// against the encoding rather than against the agent's decoder.
struct TBer {
  int tag = 0;
  std::string content;
};

bool ReadBer(const std::string& data, size_t& at, TBer& out) {
  if (at + 2 > data.size()) return false;
  out.tag = static_cast<unsigned char>(data[at++]);
  size_t len = static_cast<unsigned char>(data[at++]);
  if (len & 0x80) {
    const size_t octets = len & 0x7f;
    if (octets == 0 || octets > 4 || at + octets > data.size()) return false;
    len = 0;
    for (size_t i = 0; i < octets; ++i) len = (len << 8) | static_cast<unsigned char>(data[at++]);
  }
  if (at + len > data.size()) return false;
  out.content = data.substr(at, len);
  at += len;
  return true;
}

// All elements of a constructed element's content; empty when one cannot be read.
std::vector<TBer> Elements(const std::string& content) {
  std::vector<TBer> all;
  size_t at = 0;
  while (at < content.size()) {
    TBer e;
    if (!ReadBer(content, at, e)) return {};
    all.push_back(e);
  }
  return all;
}

std::string OidText(const std::string& c) {
  if (c.empty()) return "";
  const int first = static_cast<unsigned char>(c[0]);
  std::string text = std::to_string(first / 40) + "." + std::to_string(first % 40);
  uint64_t part = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    part = (part << 7) | (static_cast<unsigned char>(c[i]) & 0x7f);
    if (!(static_cast<unsigned char>(c[i]) & 0x80)) {
      text += "." + std::to_string(part);
      part = 0;
    }
  }
  return text;
}

int64_t IntegerOf(const std::string& c) {
  int64_t v = c.empty() || !(static_cast<unsigned char>(c[0]) & 0x80) ? 0 : -1;
  for (unsigned char b : c) v = (v << 8) | b;
  return v;
}

class TrapActionE2E : public ActiveAgentTest {
 protected:
  void SetUp() override {
    StartAgent("e2e-trap-action", kPassword, "[Active_EnabledActions]\r\nSNMPTrap=1\r\n");
  }

  std::string Send(int id, const std::string& lines) {
    return Exchange("ACTWrap1\n" + std::to_string(id) + "\n5\n6\nTrap\n1\nACT-SNMPTrap\n" + lines,
                    "orvikcActionRes\n");
  }

  std::mutex lock_;
  std::vector<std::string> received_;
  UdpScript receiver_{[this](const std::string& datagram) {
    std::lock_guard<std::mutex> g(lock_);
    received_.push_back(datagram);
    return std::vector<ScriptedDatagram>{};
  }};
};

// Each value type of the request's binding arrives in a version-1 trap with the request's
// community, enterprise, agent address and trap numbers.
TEST_F(TrapActionE2E, ATrapCarriesTheRequestedFields) {
  struct {
    std::string agentAddress, value, type;
    int tag;
    std::string content;  // the binding's value as encoded
  } cases[] = {
      {"10.1.2.3", "disk full", "4", 4, "disk full"},
      {"10.1.2.3", "-5", "2", 2, "\xff\xff\xff\xfb"},  // negative: always four octets
      {"10.1.2.3", "192.0.2.7", "64", 64, std::string("\xc0\x00\x02\x07", 4)},
      {"10.1.2.3", "1.3.6.1.2", "6", 6, "\x2b\x06\x01\x02"},
      {"10.1.2.3", "2000000000", "66", 66, std::string("\x77\x35\x94\x00", 4)},
      {"", "", "5", 5, ""},  // no agent address: this machine's
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = [&] {
      std::lock_guard<std::mutex> g(lock_);
      return received_.size();
    }();
    ++id;
    EXPECT_EQ(
        Send(id, "127.0.0.1\ne2e-traps\n" + c.agentAddress +
                     "\n1.3.6.1.4.1.8072.9\n6\n17\n1.3.6.1.4.1.8072.9.1\n" + c.value + "\n" +
                     c.type + "\n" + std::to_string(receiver_.Port()) + "\n"),
        "orvikcActionRes\n1\n" + std::to_string(id) + "\n5\n6\nTrap\n200\nTrap has been sent\n\r");
    std::string datagram;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(lock_);
          if (received_.size() <= before) return false;
          datagram = received_[before];
          return true;
        },
        10s));
    size_t at = 0;
    TBer message;
    ASSERT_TRUE(ReadBer(datagram, at, message));
    EXPECT_EQ(message.tag, 0x30);
    EXPECT_EQ(at, datagram.size());
    const std::vector<TBer> top = Elements(message.content);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].tag, 2);
    EXPECT_EQ(IntegerOf(top[0].content), 0) << "version 1";
    EXPECT_EQ(top[1].tag, 4);
    EXPECT_EQ(top[1].content, "e2e-traps");
    EXPECT_EQ(top[2].tag, 0xA4) << "a version-1 trap";
    const std::vector<TBer> pdu = Elements(top[2].content);
    ASSERT_EQ(pdu.size(), 6u);
    EXPECT_EQ(pdu[0].tag, 6);
    EXPECT_EQ(OidText(pdu[0].content), "1.3.6.1.4.1.8072.9");
    EXPECT_EQ(pdu[1].tag, 64);
    ASSERT_EQ(pdu[1].content.size(), 4u);
    if (!c.agentAddress.empty()) {
      EXPECT_EQ(pdu[1].content, std::string("\x0a\x01\x02\x03", 4));
    }
    EXPECT_EQ(pdu[2].tag, 2);
    EXPECT_EQ(IntegerOf(pdu[2].content), 6);
    EXPECT_EQ(pdu[3].tag, 2);
    EXPECT_EQ(IntegerOf(pdu[3].content), 17);
    EXPECT_EQ(pdu[4].tag, 0x43) << "time ticks";
    EXPECT_EQ(pdu[5].tag, 0x30);
    const std::vector<TBer> bindings = Elements(pdu[5].content);
    ASSERT_EQ(bindings.size(), 1u);
    const std::vector<TBer> binding = Elements(bindings[0].content);
    ASSERT_EQ(binding.size(), 2u);
    EXPECT_EQ(binding[0].tag, 6);
    EXPECT_EQ(OidText(binding[0].content), "1.3.6.1.4.1.8072.9.1");
    EXPECT_EQ(binding[1].tag, c.tag);
    EXPECT_EQ(binding[1].content, c.content);
  }
}

}  // namespace
