// The SNMP host tests and the UPS and Synology checks against a live snmpd and recorded devices
// served by snmpsimd, both on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "checks/devices/snmp_host_tests.h"
#include "checks/devices/synology.h"
#include "checks/devices/ups.h"
#include "core/request_text.h"
#include "device_test_util.h"
#include "snmp/asn1util.h"
#include "snmp/snmpsend.h"
#include "support/peer_daemon.h"

namespace orvik {
namespace {

using Handler = void (*)(std::string&, const std::string&, TTestHostRec&);

class SnmpPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = std::make_unique<test::PeerDaemon>("snmpd");
    sim_ = std::make_unique<test::PeerDaemon>("snmpsim");
  }
  static void TearDownTestSuite() {
    sim_.reset();
    snmpd_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(snmpd_->Started()) << "snmpd did not start";
    ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start";
  }

  static TSnmpToolRec Live(uint8_t version) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = snmpd_->Port();
    rec.Timeout = 3000;
    rec.Retries = 2;
    rec.SnmpVer = version;
    rec.Community = "orvikRO";
    if (version == 3) {
      rec.Community = "orvikSHA";
      rec.AuthType = 2;
      rec.AuthPswd = "shapass123";
      rec.PrivType = 3;
      rec.PrivPswd = "aespass123";
    }
    return rec;
  }

  static TSnmpToolRec Recorded(const std::string& device, uint8_t version) {
    TSnmpToolRec rec = Live(version);
    rec.Port = sim_->Port();
    rec.Community = device;
    if (version == 3) {
      rec.Community = "orvikSim";
      rec.AuthPswd = "simauth123";
      rec.PrivPswd = "simpriv123";
      rec.context = device;
    }
    return rec;
  }

  static std::string Run(Handler handler, const std::string& params) {
    std::string reply;
    TTestHostRec host;
    handler(reply, params, host);
    EXPECT_EQ(host.hostOk, reply.rfind("200\n", 0) == 0) << reply;
    return reply;
  }

  static inline std::unique_ptr<test::PeerDaemon> snmpd_, sim_;
};

TEST_F(SnmpPeers, LiveAgent) {
  for (uint8_t v : {0, 1, 3}) {
    const std::string block = test::SnmpBlock(Live(v));
    EXPECT_EQ(Run(HandleProcSNMP, block + "snmpd\n").substr(0, 4), "200\n");
    EXPECT_EQ(Run(HandleProcSNMP, block + "no-such-process\n"), "200\n0");
    EXPECT_EQ(Run(HandleNIS, block + "0\n1\n"), "200\n1\n1");
    const std::string all = Run(HandleNIS, block + "1\n\n");
    EXPECT_EQ(all.substr(0, 4), "200\n") << all;
    EXPECT_EQ(GetLineN(all, 4, false), "1");
    EXPECT_EQ(GetLineN(all, 5, false).rfind("1", 0), 0u) << all;  // lo is interface 1
    const std::string rest = Run(HandleNIS, block + "1\n1\n");
    EXPECT_NE(GetLineN(rest, 5, false).rfind("1", 0), 0u) << rest;
    const std::string disk = Run(HandleDiskSpaceS, "0\n" + block + "1\n1\n0\n0\n0\n\n");
    EXPECT_EQ(disk.substr(0, 4), "200\n") << disk;
    EXPECT_EQ(GetLineN(disk, 3, false), "1");
    const std::string table = Run(HandleSNMPTable, block + "\n1.3.6.1.2.1.2.2.1.2\n10\n-1\n\n");
    EXPECT_NE(table.find("1.3.6.1.2.1.2.2.1.2.1 = lo"), std::string::npos) << table;
  }
  const std::string traffic = Run(
      HandleTraffic, "127.0.0.1\n" + std::to_string(snmpd_->Port()) + "\norvikRO\n3000\n2\n-1\n0\n1\n0\n\n0\n\n\n");
  EXPECT_EQ(traffic.substr(0, 4), "200\n") << traffic;
}

TEST_F(SnmpPeers, RelaysAPreparedDatagram) {
  TSNMPRec query;
  query.FVersion = 1;
  query.FCommunity = "orvikRO";
  query.FPDUType = PDUGetRequest;
  query.MIBAdd("1.3.6.1.2.1.1.6.0", "", ASN1_NULL);  // sysLocation
  const std::string lines = "127.0.0.1\n" + std::to_string(snmpd_->Port()) +
                            "\n2000\n2\n1000\n1\n1\norvikRO\n" + HexEscape(query.EncodeBuf()) + "\n";
  const std::string reply = Run(HandleSNMP3, lines);
  ASSERT_EQ(reply.substr(0, 4), "200\n") << reply;
  TSNMPRec answer;
  ASSERT_TRUE(answer.DecodeBuf(HexUnescape(GetLineN(reply, 3, false))));
  EXPECT_EQ(answer.MIBByIndex(0)->FValue, "orvik-loopback");

  // The raw answer of a version-3 query carries the privacy settings back.
  const std::string v3 = "127.0.0.1\n" + std::to_string(snmpd_->Port()) +
                         "\n2000\n2\n1000\n0\n3\norvikSHA\n2\nshapass123\n3\naespass123\n\n"
                         "1.3.6.1.2.1.1.6.0\n0\n\n\n";
  const std::string raw = Run(HandleSNMP3, v3);
  ASSERT_EQ(raw.substr(0, 4), "200\n") << raw;
  const std::string tail = "\n3\n2\naespass123";  // privacy type, authentication type, password
  EXPECT_EQ(raw.substr(raw.size() - tail.size()), tail);
}

TEST_F(SnmpPeers, RecordedHost) {
  for (uint8_t v : {0, 1, 3}) {
    const std::string block = test::SnmpBlock(Recorded("host", v));
    EXPECT_EQ(Run(HandleCPUs, block + "4\n1\n"), "200\n40");
    EXPECT_EQ(Run(HandleCPUs, block + "4\n0\n"), "200\n25");
    EXPECT_EQ(Run(HandleDhcpPool, block + "5\n1\n"), "200\n10.0.0.0\n90\n10");
  }
  // The 64-bit octet counters on version 2c, the 32-bit ones on version 1.
  const std::string port = std::to_string(sim_->Port());
  EXPECT_EQ(Run(HandleTraffic, "127.0.0.1\n" + port + "\nhost\n3000\n2\n-1\n1\n1\n0\n\n0\n\n\n"),
            "200\n15000000000\n12345");
  EXPECT_EQ(Run(HandleTraffic, "127.0.0.1\n" + port + "\nhost\n3000\n2\n-1\n1\n0\n"),
            "200\n300\n12345");
}

TEST_F(SnmpPeers, RecordedUpsAndSynology) {
  for (uint8_t v : {0, 1, 3}) {
    const std::string ups = test::SnmpBlock(Recorded("ups", v));
    EXPECT_EQ(Run(HandleUPS, ups + "0\n0\n"), "200\nCharger failed\n0\n2");
    EXPECT_EQ(Run(HandleUPS, ups + "0\n1\n"), "200\nCharger failed\n0\n2");
    EXPECT_EQ(Run(HandleUPS, ups + "6\n1\n"), "200\n\n45\n0");
    EXPECT_EQ(Run(HandleUPS, ups + "3\n0\n"), "200\n\n230\n230");
    const std::string syn = test::SnmpBlock(Recorded("synology", v));
    const std::string health = Run(HandleSYN, syn + "0\n0\n0\n1\n");
    EXPECT_EQ(health.substr(health.find('\n', 4)), "\nDisk 2 - Crashed") << health;
    EXPECT_EQ(Run(HandleSYN, syn + "1\n0\n"), "200\n45\n");
    EXPECT_EQ(Run(HandleSYN, syn + "1\n1\n"), "200\n38\nDisk 2");
    EXPECT_EQ(Run(HandleSYN, syn + "2\n0\n"), "200\n12\nDisk 2");
  }
}

}  // namespace
}  // namespace orvik
