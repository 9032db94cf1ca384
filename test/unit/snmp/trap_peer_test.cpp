// Traps against real Net-SNMP tools on loopback: our sender to snmptrapd (started by
// scripts/peers/snmptrapd), and the snmptrap command to our listener running on the main loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_trap.h"
#include "snmp/trap_listener.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using std::chrono::milliseconds;

class SnmptrapdPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = std::make_unique<test::PeerDaemon>("snmptrapd");
    dir_ = daemon_->Dir();
    port_ = daemon_->Port();
    started_ = daemon_->Started();
  }

  static void TearDownTestSuite() { daemon_.reset(); }

  void SetUp() override { ASSERT_TRUE(started_) << "snmptrapd could not be started"; }

  static std::string Log() {
    std::ifstream in(dir_ + "/trap.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the log holds every one of the texts.
  static bool LogHas(const std::vector<std::string>& texts) {
    return test::WaitUntil(
        [&] {
          const std::string log = Log();
          for (const std::string& t : texts) {
            if (log.find(t) == std::string::npos) return false;
          }
          return true;
        },
        milliseconds(10000));
  }

  static inline std::unique_ptr<test::PeerDaemon> daemon_;
  static std::string dir_;
  static int port_;
  static bool started_;
};

std::string SnmptrapdPeer::dir_;
int SnmptrapdPeer::port_ = 0;
bool SnmptrapdPeer::started_ = false;

TEST_F(SnmptrapdPeer, EnterpriseSpecificTrapArrives) {
  const int sent = SendTrap("127.0.0.1", "192.0.2.33", "1.3.6.1.4.1.8072.9999", "public", port_, 6,
                            42, 12345, "1.3.6.1.4.1.8072.9999.1", "hello trap", ASN1_OCTSTR);
  ASSERT_GT(sent, 0);
  EXPECT_TRUE(LogHas({"192.0.2.33", "TRAP, SNMP v1, community public",
                      "iso.3.6.1.4.1.8072.9999 Enterprise Specific Trap (42) Uptime: 0:02:03.45",
                      "iso.3.6.1.4.1.8072.9999.1 = STRING: \"hello trap\""}))
      << Log();
}

TEST_F(SnmptrapdPeer, GenericTrapWithSeveralValueTypes) {
  TTrapPDU trap;
  trap.FTargetHost = "127.0.0.1";
  trap.FTargetPort = port_;
  trap.FCommunity = "orvikc";
  trap.FTrapHost = "192.0.2.34";
  trap.FEnterprise = "1.3.6.1.4.1.8072.7";
  trap.FGenTrap = 2;
  trap.MIBAdd("1.3.6.1.2.1.2.2.1.1.3", "3", ASN1_INT);
  trap.MIBAdd("1.3.6.1.4.1.8072.7.1", "4000000000", ASN1_COUNTER64);
  trap.MIBAdd("1.3.6.1.4.1.8072.7.2", "198.51.100.4", ASN1_IPADDR);
  trap.MIBAdd("1.3.6.1.4.1.8072.7.3", "1.3.6.1.4.1.77", ASN1_OBJID);
  trap.MIBAdd("1.3.6.1.4.1.8072.7.4", "777", ASN1_GAUGE);
  ASSERT_GT(trap.Send(), 0);
  EXPECT_TRUE(LogHas(
      {"192.0.2.34", "community orvikc", "iso.3.6.1.4.1.8072.7 Link Down Trap (0)",
       "iso.3.6.1.2.1.2.2.1.1.3 = INTEGER: 3", "iso.3.6.1.4.1.8072.7.1 = Counter64: 4000000000",
       "iso.3.6.1.4.1.8072.7.2 = IpAddress: 198.51.100.4",
       "iso.3.6.1.4.1.8072.7.3 = OID: iso.3.6.1.4.1.77", "iso.3.6.1.4.1.8072.7.4 = Gauge32: 777"}))
      << Log();
}

// ---- the listener on the process's main loop, fed by the snmptrap command

class TrapListenerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTrapFloodParams();
    port_ = test::FreeLoopbackPort(SOCK_DGRAM);
    loopThread_ = std::thread([] { platform::MainLoop().Run(); });
    ASSERT_TRUE(test::WaitUntil([] { return platform::MainLoop().Running(); }, milliseconds(5000)));
    OnMain([this] {
      TTrapListenerEnv env;
      env.Config = [this] { return TTrapListenerConfig{true, "127.0.0.1", port_}; };
      env.Log = [this](const std::string& m, int) {
        std::lock_guard<std::mutex> lk(lock_);
        log_.push_back(m);
      };
      listener_ = std::make_unique<TTrapListener>(env);
      listener_->FReplyDataEvent = [this](const std::string& m) {
        if (m.rfind("orvikcSNMPTrap\n", 0) != 0) return;  // status messages are not traps
        std::lock_guard<std::mutex> lk(lock_);
        forwarded_.push_back(m);
      };
    });
  }

  void TearDown() override {
    OnMain([this] { listener_.reset(); });
    platform::MainLoop().Stop();
    loopThread_.join();
    ResetTrapFloodParams();
  }

  static void OnMain(const std::function<void()>& fn) {
    ASSERT_TRUE(platform::MainLoop().Synchronize(fn));
  }

  void AddAndStart(const TTrapFilterEx& f) {
    OnMain([&] {
      listener_->AddFilter(f);
      listener_->StartListen();
    });
    TTrapListenerStatus status = tlsClosed;
    OnMain([&] { status = listener_->Status; });
    ASSERT_EQ(status, tlsOpen);
  }

  void RunSnmptrap(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"snmptrap", "-m", "", "-M", "/nonexistent"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(test::RunProgram(argv, milliseconds(10000), &out), 0) << out;
  }

  size_t ForwardedCount() {
    std::lock_guard<std::mutex> lk(lock_);
    return forwarded_.size();
  }

  // The forwarded message split into sender, length and datagram; the trap decoded again.
  static void ParseForward(const std::string& m, std::string& sender, TTrapPDU& trap) {
    ASSERT_EQ(m.rfind("orvikcSNMPTrap\n", 0), 0u);
    const size_t l1 = m.find('\n');
    const size_t l2 = m.find('\n', l1 + 1);
    const size_t l3 = m.find('\n', l2 + 1);
    sender = m.substr(l1 + 1, l2 - l1 - 1);
    const size_t len = std::stoul(m.substr(l2 + 1, l3 - l2 - 1));
    ASSERT_EQ(m.size(), l3 + 1 + len + 2);
    ASSERT_EQ(m.substr(m.size() - 2), "\n\r");
    const std::string datagram = m.substr(l3 + 1, len);
    ASSERT_TRUE(trap.DecodeTrap(datagram.data(), static_cast<int>(datagram.size()), sender));
  }

  std::string Target() const { return "udp:127.0.0.1:" + std::to_string(port_); }

  int port_ = 0;
  std::thread loopThread_;
  std::unique_ptr<TTrapListener> listener_;
  std::mutex lock_;
  std::vector<std::string> forwarded_;
  std::vector<std::string> log_;
};

TEST_F(TrapListenerPeer, V1TrapsAreFilteredByEnterpriseAndForwarded) {
  TTrapFilterEx f;
  f.TestID = 5;
  f.Filter1InUse = true;
  f.Filter1.EntCheck = tcmAnyFromList;
  f.Filter1.EntList = "\r\n1.3.6.1.4.1.8072.5\r\n";
  f.Filter1.CheckOID = true;
  f.Filter1.OID = "1.3.6.1.4.1.8072.5.*";
  f.Filter1.CompareMode = 1;
  f.Filter1.CompareStr = "80";
  AddAndStart(f);

  // Another enterprise, then a value below the limit: neither is forwarded.
  RunSnmptrap({"-v1", "-c", "public", Target(), "1.3.6.1.4.1.8072.6", "192.0.2.50", "6", "3", "100",
               "1.3.6.1.4.1.8072.6.1", "i", "95"});
  RunSnmptrap({"-v1", "-c", "public", Target(), "1.3.6.1.4.1.8072.5", "192.0.2.50", "6", "3", "100",
               "1.3.6.1.4.1.8072.5.1", "i", "20"});
  RunSnmptrap({"-v1", "-c", "public", Target(), "1.3.6.1.4.1.8072.5", "192.0.2.50", "6", "3", "100",
               "1.3.6.1.4.1.8072.5.1", "i", "20", "1.3.6.1.4.1.8072.5.2", "i", "95"});
  ASSERT_TRUE(test::WaitUntil([&] { return ForwardedCount() >= 1; }, milliseconds(10000)));
  int32_t total = 0;
  test::WaitUntil(
      [&] {
        OnMain([&] { total = listener_->FTrapsTotal; });
        return total >= 3;
      },
      milliseconds(10000));
  EXPECT_EQ(total, 3);
  ASSERT_EQ(ForwardedCount(), 1u);
  std::string sender;
  TTrapPDU trap;
  ParseForward(forwarded_[0], sender, trap);
  EXPECT_EQ(sender, "127.0.0.1");
  EXPECT_EQ(trap.FTrapHost, "192.0.2.50");
  EXPECT_EQ(trap.FEnterprise, "1.3.6.1.4.1.8072.5");
  EXPECT_EQ(trap.FSpecTrap, 3);
  ASSERT_EQ(trap.FSNMPMibList.size(), 2u);
  EXPECT_EQ(trap.FSNMPMibList[1].Value, "95");
}

TEST_F(TrapListenerPeer, V2cTrapsAreMappedAndMatchedByExpression) {
  TTrapFilterEx f;
  f.TestID = 6;
  f.Filter1InUse = true;
  f.Filter1.AgentCheck = tcmAnyFromList;
  f.Filter1.AgentList = "\r\n127.0.0.1\r\n";  // a v2c trap's agent is its sender
  f.Filter1.TypeCheck = tcmAnyFromList;
  f.Filter1.TypeList.Include(ttSpecific);
  f.Filter1.CheckExpr = true;
  f.Filter1.Expression = "'%1.3.6.1.4.1.8072.2.3.2.1%' == 'disk full'";
  AddAndStart(f);

  RunSnmptrap({"-v2c", "-c", "public", Target(), "555", "1.3.6.1.4.1.8072.2.3.0.1",
               "1.3.6.1.4.1.8072.2.3.2.1", "s", "all fine"});
  RunSnmptrap({"-v2c", "-c", "public", Target(), "", "1.3.6.1.6.3.1.1.5.3",
               "1.3.6.1.4.1.8072.2.3.2.1", "s", "disk full"});  // link down: wrong type
  RunSnmptrap({"-v2c", "-c", "public", Target(), "555", "1.3.6.1.4.1.8072.2.3.0.1",
               "1.3.6.1.4.1.8072.2.3.2.1", "s", "disk full"});
  ASSERT_TRUE(test::WaitUntil([&] { return ForwardedCount() >= 1; }, milliseconds(10000)));
  int32_t total = 0;
  test::WaitUntil(
      [&] {
        OnMain([&] { total = listener_->FTrapsTotal; });
        return total >= 3;
      },
      milliseconds(10000));
  ASSERT_EQ(ForwardedCount(), 1u);
  std::string sender;
  TTrapPDU trap;
  ParseForward(forwarded_[0], sender, trap);
  EXPECT_EQ(trap.FVersion, 1);
  EXPECT_EQ(trap.FGenTrap, 6);
  EXPECT_EQ(trap.FSpecTrap, 1);
  EXPECT_EQ(trap.FEnterprise, "1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(trap.FTimeTicks, 555);
  EXPECT_EQ(trap.FTrapHost, "127.0.0.1");
}

TEST_F(TrapListenerPeer, MalformedDatagramsDoNotStopTheListener) {
  TTrapFilterEx f;
  f.TestID = 7;
  f.Filter1InUse = true;
  AddAndStart(f);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::string> bad = {
      test::Unhex("3084ffffffff"),                   // outer length past the data
      test::Unhex("3005020100040a41"),               // community longer than the datagram
      test::Unhex("300c020100040170a4ff"),           // PDU length octet without its octets
      test::Unhex("30 82 7f ff 02 01 00 04 00 a4"),  // claims 32 KB, holds a few bytes
      std::string(9000, '\x30'),                     // larger than a trap may be
      test::Unhex("a20302010030"),                   // a response, not a trap
  };
  for (const std::string& b : bad) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  RunSnmptrap({"-v1", "-c", "public", Target(), "1.3.6.1.4.1.8072.5", "192.0.2.60", "0", "0", "1"});
  ASSERT_TRUE(test::WaitUntil([&] { return ForwardedCount() >= 1; }, milliseconds(10000)));
  TTrapListenerStatus status = tlsClosed;
  int32_t total = 0;
  OnMain([&] {
    status = listener_->Status;
    total = listener_->FTrapsTotal;
  });
  EXPECT_EQ(status, tlsOpen);
  EXPECT_EQ(total, static_cast<int32_t>(bad.size()) + 1);
  std::lock_guard<std::mutex> lk(lock_);
  int errors = 0;
  for (const std::string& m : log_) errors += m.rfind("SNMP Trap Listener Error: ", 0) == 0;
  EXPECT_EQ(errors, 1);  // at most one entry a minute
  std::string sender;
  TTrapPDU trap;
  ParseForward(forwarded_.back(), sender, trap);
  EXPECT_EQ(trap.FTrapHost, "192.0.2.60");
}

}  // namespace
}  // namespace orvik
