// The SNMP device handlers against recorded devices served by snmpsimd on loopback
// (scripts/peers/snmpsim, data in test/fixtures/snmp), over versions 1, 2c and 3.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "checks/devices/bigip.h"
#include "checks/devices/device_readers.h"
#include "checks/devices/juniper.h"
#include "checks/devices/netapp.h"
#include "checks/devices/netscaler.h"
#include "checks/devices/qnap.h"
#include "core/request_text.h"
#include "device_test_util.h"
#include "support/peer_daemon.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::Narrow;

class RecordedDevices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<test::PeerDaemon>("snmpsim"); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_TRUE(sim_->Started()) << "snmpsimd did not start"; }

  // The recorded device's query settings; version 3 reaches the device as a context.
  static TSnmpToolRec Rec(const std::string& device, uint8_t version) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = sim_->Port();
    rec.Timeout = 3000;
    rec.Retries = 2;
    rec.SnmpVer = version;
    rec.Community = device;
    if (version == 3) {
      rec.Community = "orvikSim";
      rec.AuthType = 2;
      rec.AuthPswd = "simauth123";
      rec.PrivType = 3;
      rec.PrivPswd = "simpriv123";
      rec.context = device;
    }
    return rec;
  }

  static std::string Run(void (*handler)(std::string&, const std::string&, TTestHostRec&),
                         const std::string& params) {
    std::string reply;
    TTestHostRec host;
    handler(reply, params, host);
    EXPECT_EQ(host.hostOk, reply.rfind("200\n", 0) == 0) << reply;
    return reply;
  }

  // The reply with its line n (an elapsed time) checked and replaced by "<ms>".
  static std::string MaskMs(const std::string& reply, int n) {
    std::string out;
    size_t start = 0;
    for (int line = 1;; ++line) {
      const size_t end = reply.find('\n', start);
      std::string text = reply.substr(start, end == std::string::npos ? end : end - start);
      if (line == n) {
        int64_t v = -1;
        EXPECT_TRUE(StrToIntStrict(text, v) && v >= 0) << reply;
        text = "<ms>";
      }
      out += text;
      if (end == std::string::npos) return out;
      out += '\n';
      start = end + 1;
    }
  }

  static inline std::unique_ptr<test::PeerDaemon> sim_;
};

const uint8_t kVersions[] = {0, 1, 3};
// A version-1 agent's answer to a request of a 64-bit counter (read with sysUpTime first).
const char* const kV1Refused = "301\nSNMP error: No such name (1.1.3.0)";

TEST_F(RecordedDevices, Juniper) {
  for (uint8_t v : kVersions) {
    const std::string block = test::SnmpBlock(Rec("juniper", v));
    EXPECT_EQ(MaskMs(Run(HandleJuniper, "0\n" + block), 3),
              "200\nPEM 0: down%0D%0AHigh # of flow sessions: 900\n<ms>");
    EXPECT_EQ(Run(HandleJuniper, "1\n" + block + "routing\n"), "200\nRouting Engine 0\n45");
    EXPECT_EQ(Run(HandleJuniper, "2\n" + block), "200\nFan Tray 1: at full speed\n2\n1\n0");
  }
  int32_t load = 0;
  int64_t total = 0, free = 0;
  std::u16string error;
  ASSERT_TRUE(JuniperCpuLoad(Rec("juniper", 1), false, load, error)) << Narrow(error);
  EXPECT_EQ(load, 100);
  ASSERT_TRUE(JuniperMemory(Rec("juniper", 1), 2, total, free, error)) << Narrow(error);
  EXPECT_EQ(free, 39);
}

TEST_F(RecordedDevices, NetApp) {
  for (uint8_t v : kVersions) {
    const std::string block = test::SnmpBlock(Rec("netapp", v));
    EXPECT_EQ(MaskMs(Run(HandleNetApp, "0\n" + block), 2),
              "200\n<ms>\n1 fan failed%0D%0A3 power units failed%0D%0AUnknown%0D%0A"
              "File system OK\n3\n1\n3\n7\n2\n0\n0\n");
    EXPECT_EQ(Run(HandleNetApp, "1\n" + block), "200\n24\n42\n48\n50\n");
    EXPECT_EQ(Run(HandleNetApp, "2\n" + block), "200\nNo failed disks\n2\n3\n4\n5\n6\n7\n8\n9\n11\n12\n");
  }
  std::string volume;
  int64_t value = 0, freePercent = 0, available = 0;
  std::u16string error;
  ASSERT_TRUE(NetAppVolumeSpace(Rec("netapp", 1), true, false, false, "", true, volume, value,
                                freePercent, available, error, 16))
      << Narrow(error);
  EXPECT_EQ(volume, "/vol/data/");
  EXPECT_EQ(value, 6250);
  EXPECT_EQ(available, 250);
}

TEST_F(RecordedDevices, Qnap) {
  for (uint8_t v : kVersions) {
    const std::string block = test::SnmpBlock(Rec("qnap", v));
    EXPECT_EQ(MaskMs(Run(HandleQNAP, block + "0\n0\n"), 2),
              "200\n<ms>\nDisk HDD3 status Abnormal%0D%0APool #1 status Error%0D%0A1 failed fan");
    EXPECT_EQ(Run(HandleQNAP, block + "1\n0\n"), "200\n45\n");
    EXPECT_EQ(Run(HandleQNAP, block + "1\n2\n"), "200\n41\nHDD2");
    EXPECT_EQ(Run(HandleQNAP, block + "2\n0\n"), "200\n1200\nFAN1\n900\nFAN2");
  }
  int32_t load = 0;
  int64_t total = 0, free = 0;
  std::u16string error;
  ASSERT_TRUE(QnapCpuLoad(Rec("qnap", 1), load, error)) << Narrow(error);
  EXPECT_EQ(load, 12);
  ASSERT_TRUE(QnapMemory(Rec("qnap", 1), total, free, error)) << Narrow(error);
  EXPECT_EQ(free, 512LL * 1024 * 1024);
}

TEST_F(RecordedDevices, BigIp) {
  for (uint8_t v : kVersions) {
    const std::string block = test::SnmpBlock(Rec("bigip", v));
    EXPECT_EQ(MaskMs(Run(HandleBigIP, block + "0\n0\n0\n0\n"), 2),
              "200\n<ms>\nPower supply failure (#1)%0D%0ADisk failure (#2)%0D%0A"
              "Disk in slot HD2 failed%0D%0ASync status: yellow (Changes Pending)");
    EXPECT_EQ(Run(HandleBigIP, block + "1\n1\n1\n1\n"), "200\n43\n61\n36");
    // The counters are 64-bit, which a version-1 message cannot carry: the agent refuses the
    // whole request.
    EXPECT_EQ(Run(HandleBigIP, block + "2\n2\n0\n"),
              v == 0 ? kV1Refused : "200\n1\n100045\n6000\n0");
    EXPECT_EQ(Run(HandleBigIP, block + "2\n256\n0\n"), "200\n0");
  }
  int32_t load = 0;
  std::u16string error;
  ASSERT_TRUE(BigIpCpuLoad(Rec("bigip", 1), 1, load, error)) << Narrow(error);
  EXPECT_EQ(load, 9);
}

TEST_F(RecordedDevices, Netscaler) {
  for (uint8_t v : kVersions) {
    const std::string block = test::SnmpBlock(Rec("netscaler", v));
    EXPECT_EQ(Run(HandleNScaler, block + "0\n1\n1\n0\n"), "200\n42\n61\n0");
    EXPECT_EQ(Run(HandleNScaler, block + "0\n0\n0\n1\n"), "301\nno aux temperature sensors");
    EXPECT_EQ(Run(HandleNScaler, block + "1\n17\n0\n"),
              v == 0 ? kV1Refused : "200\n1\n12345\n1700\n0");
  }
  int32_t load = 0;
  int64_t total = 0, free = 0;
  std::u16string error;
  EXPECT_FALSE(NetscalerCpuLoad(Rec("netscaler", 1), true, load, error));
  EXPECT_EQ(Narrow(error), "N3 chip not installed");
  ASSERT_TRUE(NetscalerMemory(Rec("netscaler", 0), total, free, error)) << Narrow(error);
  EXPECT_EQ(total, 2048LL * 1048576);
  EXPECT_EQ(free, 1503238554);  // 2147483648 x 70 / 100 = 1503238553.6
}

}  // namespace
}  // namespace orvik
