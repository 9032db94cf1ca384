// The trap listener: opening and closing the port, forwarding of matching traps, the flood
// guard and its timer, and the handling of malformed datagrams. The test thread plays the main
// thread: it polls the socket the listener watches and calls the reading step itself, and drives
// the clock and the timer.
#include "snmp/trap_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "snmp/asn1util.h"
#include "support/test_util.h"

namespace orvik {
namespace {

constexpr double kSecond = 1.0 / 86400;

class TrapListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetTrapFloodParams();
    TTrapListenerEnv env;
    env.Now = [this] { return clock_; };
    env.WatchReadable = [this](int fd, std::function<void()> onReadable) {
      ++watches_;
      watchFd_ = fd;
      onReadable_ = std::move(onReadable);
      return platform::TFdWatch([this] {
        watchFd_ = -1;
        onReadable_ = nullptr;
      });
    };
    env.SetTimer = [this](std::chrono::milliseconds interval, std::function<void()>) {
      EXPECT_EQ(interval.count(), 1000);
      return ++timers_;
    };
    env.KillTimer = [](uint64_t) {};
    env.Config = [this] { return config_; };
    env.Log = [this](const std::string& message, int kind) { log_.push_back({message, kind}); };
    listener_ = std::make_unique<TTrapListener>(env);
    listener_->FReplyDataEvent = [this](const std::string& m) { sent_.push_back(m); };
    listener_->FStatusChangedEvent = [this] { ++statusEvents_; };
    config_.Interface = "127.0.0.1";
    config_.Port = 0;
  }

  void TearDown() override {
    listener_.reset();
    ResetTrapFloodParams();
  }

  // Calls the reading step whenever the watched socket is readable, until the listener has sent
  // count messages or 5 s pass.
  void PumpUntilSent(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent_.size() < count && std::chrono::steady_clock::now() < deadline) {
      ASSERT_GE(watchFd_, 0) << "the socket is not watched";
      pollfd p{watchFd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) onReadable_();
    }
  }

  static TTrapFilterEx AnyFilter(int id) {
    TTrapFilterEx f;
    f.TestID = id;
    f.Filter1InUse = true;
    return f;
  }

  bool Logged(const std::string& text, int kind) const {
    for (const auto& e : log_) {
      if (e.first.find(text) != std::string::npos && e.second == kind) return true;
    }
    return false;
  }

  static std::string SampleTrap(const std::string& community = "public") {
    TTrapPDU t;
    t.FCommunity = community;
    t.FEnterprise = "1.3.6.1.4.1.9";
    t.FTrapHost = "10.0.0.1";
    t.FGenTrap = 6;
    t.FSpecTrap = 1;
    t.MIBAdd("1.3.6.1.4.1.9.1", std::string("\0\x80\xff\n\r", 5), ASN1_OCTSTR);
    t.EncodeTrap();
    return t.FBuffer;
  }

  TDateTime clock_ = 46000.5;
  TTrapListenerConfig config_;
  std::unique_ptr<TTrapListener> listener_;
  std::vector<std::string> sent_;
  std::vector<std::pair<std::string, int>> log_;
  int statusEvents_ = 0;
  uint64_t timers_ = 0;
  int watches_ = 0;
  int watchFd_ = -1;
  std::function<void()> onReadable_;
};

TEST_F(TrapListenerTest, FilterListReplacesByTestID) {
  TTrapFilterEx a = AnyFilter(7);
  a.Filter1.commStr = "first";
  listener_->AddFilter(a);
  listener_->AddFilter(AnyFilter(8));
  a.Filter1.commStr = "second";
  listener_->AddFilter(a);
  ASSERT_EQ(listener_->Count(), 2);
  EXPECT_EQ(listener_->GetFilter(listener_->IndexOfTestID(7)).Filter1.commStr, "second");
  listener_->DelTrapTest(99);
  EXPECT_EQ(listener_->Count(), 2);
  listener_->DelTrapTest(7);
  EXPECT_EQ(listener_->IndexOfTestID(7), -1);
  EXPECT_EQ(listener_->IndexOfTestID(8), 0);
}

TEST_F(TrapListenerTest, WithoutFiltersNothingOpens) {
  listener_->StartListen();
  EXPECT_EQ(listener_->Status, tlsClosed);
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(listener_->TimerEnabled());
  EXPECT_EQ(statusEvents_, 0);
}

TEST_F(TrapListenerTest, DisabledFlagReportsAndStaysClosed) {
  listener_->AddFilter(AnyFilter(1));
  config_.Enabled = false;
  listener_->StartListen();
  EXPECT_EQ(listener_->Status, tlsClosed);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "orvikcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r");
}

TEST_F(TrapListenerTest, ForwardsMatchingTrapFromTheSocketUnchanged) {
  TTrapFilterEx f = AnyFilter(1);
  f.Filter1.commCheck = true;
  f.Filter1.commStr = "public";
  listener_->AddFilter(f);
  listener_->StartListen();
  ASSERT_EQ(listener_->Status, tlsOpen) << listener_->LastError;
  EXPECT_TRUE(listener_->TimerEnabled());
  EXPECT_EQ(statusEvents_, 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "orvikcSNMPTrapAppEvent\n0\n\n\r");
  const int port = listener_->Port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(
      Logged("SNMP Trap Listener: UDP port #" + std::to_string(port) + " opened for listening", 6));

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string other = SampleTrap("private");  // fails the community check
  const std::string trap = SampleTrap();
  sendto(fd, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(fd, trap.data(), trap.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  PumpUntilSent(2);
  ASSERT_EQ(sent_.size(), 2u);
  const std::string expected =
      "orvikcSNMPTrap\n127.0.0.1\n" + std::to_string(trap.size()) + "\n" + trap + "\n\r";
  EXPECT_EQ(sent_[1], expected);
  EXPECT_EQ(listener_->FTrapsTotal, 2);
  EXPECT_EQ(listener_->FTrapsFiltered, 1);

  listener_->StopListen(false);
  EXPECT_EQ(listener_->Status, tlsClosed);
  EXPECT_FALSE(listener_->TimerEnabled());
  EXPECT_TRUE(Logged("SNMP Trap Listener: UDP port closed", 6));
  EXPECT_EQ(statusEvents_, 2);
  EXPECT_EQ(watchFd_, -1);  // the watch ended with the socket
}

// Sends count copies of datagram to the listener's port from a fresh socket.
static void SendTo(int port, const std::string& datagram, int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

// Waits until fd has data to read.
static bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) > 0;
}

TEST_F(TrapListenerTest, ReadingStepTakesAtMost32Datagrams) {
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  ASSERT_EQ(listener_->Status, tlsOpen);
  EXPECT_EQ(watches_, 1);
  SendTo(listener_->Port(), SampleTrap(), 40);
  // Loopback delivery is synchronous, so all 40 wait in the socket now.
  ASSERT_TRUE(Readable(watchFd_));
  onReadable_();
  EXPECT_EQ(listener_->FTrapsTotal, 32);
  onReadable_();
  EXPECT_EQ(listener_->FTrapsTotal, 40);
  onReadable_();  // nothing left: returns without blocking
  EXPECT_EQ(listener_->FTrapsTotal, 40);
}

TEST_F(TrapListenerTest, FloodPauseInsideAReadingStepStopsReading) {
  TrapFloodLimit = 3;
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  ASSERT_EQ(listener_->Status, tlsOpen);
  SendTo(listener_->Port(), SampleTrap(), 10);
  ASSERT_TRUE(Readable(watchFd_));
  std::function<void()> step = onReadable_;  // the watch ends during the step
  step();
  EXPECT_EQ(listener_->Status, tslWarning);
  EXPECT_EQ(listener_->FTrapsTotal, 4);
  EXPECT_EQ(watchFd_, -1);
  // The timer reopens a fresh socket with a new watch.
  clock_ += 61 * kSecond;
  listener_->OnTrapTimer();
  EXPECT_EQ(listener_->Status, tlsOpen);
  EXPECT_EQ(watches_, 2);
  EXPECT_GE(watchFd_, 0);
}

TEST_F(TrapListenerTest, PortInUseIsAListenError) {
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  config_.Port = ntohs(a.sin_port);
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  close(blocker);
  EXPECT_EQ(listener_->Status, tlsError);
  EXPECT_FALSE(listener_->LastError.empty());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "orvikcSNMPTrapAppEvent\n1\nCannot open server socket\n\r");
  EXPECT_TRUE(Logged("SNMP Trap Listener. Listen error: ", 5));
  EXPECT_EQ(statusEvents_, 1);
  // A later start tries again and succeeds now that the port is free.
  listener_->StartListen();
  EXPECT_EQ(listener_->Status, tlsOpen);
}

TEST_F(TrapListenerTest, TwoMatchingFiltersForwardOnce) {
  listener_->AddFilter(AnyFilter(1));
  TTrapFilterEx second = AnyFilter(2);
  second.Filter1InUse = false;
  second.Filter2InUse = true;
  listener_->AddFilter(second);
  TTrapFilterEx unused = AnyFilter(3);
  unused.Filter1InUse = false;  // matches nothing
  listener_->AddFilter(unused);
  listener_->OnTrapDatagram(SampleTrap(), "192.0.2.1");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].rfind("orvikcSNMPTrap\n192.0.2.1\n", 0), 0u);
  EXPECT_EQ(listener_->FTrapsFiltered, 1);
}

TEST_F(TrapListenerTest, MatchingDoesNotChangeStoredFilters) {
  TTrapFilterEx f = AnyFilter(1);
  f.Filter1.CheckOID = true;
  f.Filter1.OID = "any";
  f.Filter1.CompareMode = 4;
  f.Filter1.CompareStr = "";
  f.Filter1.lastvalue = "start";
  listener_->AddFilter(f);
  listener_->OnTrapDatagram(SampleTrap(), "192.0.2.1");
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(listener_->GetFilter(0).Filter1.lastvalue, "start");
}

TEST_F(TrapListenerTest, V2TrapUsesSenderAsAgentAddress) {
  const std::string bindings = BerObject(BerObject(OidToBer("1.3.6.1.6.3.1.1.4.1.0"), ASN1_OBJID) +
                                             BerObject(OidToBer("1.3.6.1.6.3.1.1.5.4"), ASN1_OBJID),
                                         ASN1_SEQ);
  const std::string pdu = BerObject(EncodeBerInteger(1), ASN1_INT) +
                          BerObject(EncodeBerInteger(0), ASN1_INT) +
                          BerObject(EncodeBerInteger(0), ASN1_INT) + BerObject(bindings, ASN1_SEQ);
  const std::string v2 =
      BerObject(BerObject(EncodeBerInteger(1), ASN1_INT) + BerObject("public", ASN1_OCTSTR) +
                    BerObject(pdu, kTrapPduV2),
                ASN1_SEQ);
  TTrapFilterEx f = AnyFilter(1);
  f.Filter1.AgentCheck = tcmAnyFromList;
  f.Filter1.AgentList = "\r\n192.0.2.9\r\n";
  f.Filter1.TypeCheck = tcmAnyFromList;
  f.Filter1.TypeList.Include(ttLinkUp);
  listener_->AddFilter(f);
  listener_->OnTrapDatagram(v2, "192.0.2.8");
  EXPECT_TRUE(sent_.empty());
  listener_->OnTrapDatagram(v2, "192.0.2.9");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(TrapListenerTest, FloodPausesAndTimerReopens) {
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  ASSERT_EQ(listener_->Status, tlsOpen);
  sent_.clear();
  const std::string trap = SampleTrap();
  for (int i = 0; i < 1800; ++i) listener_->OnTrapDatagram(trap, "127.0.0.1");
  EXPECT_EQ(sent_.size(), 1800u);
  EXPECT_EQ(listener_->Status, tlsOpen);
  clock_ += 30 * kSecond;
  listener_->OnTrapDatagram(trap, "127.0.0.1");  // the 1801st within the minute
  EXPECT_EQ(listener_->Status, tslWarning);
  EXPECT_EQ(sent_.size(), 1801u);  // the error message, not the trap
  EXPECT_EQ(sent_.back(), "orvikcSNMPTrapAppEvent\n1\nToo many traps received\n\r");
  EXPECT_TRUE(Logged("Too many traps received (3602 msg/min)", 5));
  EXPECT_EQ(listener_->LastError, "Trap listener will be disabled for the next 60 sec");
  EXPECT_TRUE(Logged("Trap listener will be disabled for the next 60 sec", 5));
  EXPECT_TRUE(listener_->TimerEnabled());
  EXPECT_EQ(listener_->FTrapsTotal, 1801);

  clock_ += 59 * kSecond;
  listener_->OnTrapTimer();
  EXPECT_EQ(listener_->Status, tslWarning);
  clock_ += 2 * kSecond;
  listener_->OnTrapTimer();
  EXPECT_EQ(listener_->Status, tlsOpen);
  EXPECT_EQ(listener_->FTrapsDisabledAt, 0);
}

TEST_F(TrapListenerTest, ClockSetBackReopensPausedPort) {
  TrapFloodLimit = 1;
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  listener_->OnTrapDatagram(SampleTrap(), "127.0.0.1");
  listener_->OnTrapDatagram(SampleTrap(), "127.0.0.1");
  ASSERT_EQ(listener_->Status, tslWarning);
  clock_ -= 3600 * kSecond;
  listener_->OnTrapTimer();
  EXPECT_EQ(listener_->Status, tlsOpen);
}

TEST_F(TrapListenerTest, FloodWithoutPauseStillForwards) {
  TrapFloodPause = false;
  TrapFloodLimit = 3;
  listener_->AddFilter(AnyFilter(1));
  const std::string trap = SampleTrap();
  for (int i = 0; i < 4; ++i) listener_->OnTrapDatagram(trap, "127.0.0.1");
  ASSERT_EQ(sent_.size(), 5u);
  EXPECT_EQ(sent_[3], "orvikcSNMPTrapAppEvent\n1\nToo many traps received\n\r");
  EXPECT_EQ(sent_[4].rfind("orvikcSNMPTrap\n", 0), 0u);
  EXPECT_EQ(listener_->FTrapsLatest, 0);
  // Counting goes on from 0 in the same window.
  for (int i = 0; i < 3; ++i) listener_->OnTrapDatagram(trap, "127.0.0.1");
  EXPECT_EQ(sent_.size(), 8u);
  listener_->OnTrapDatagram(trap, "127.0.0.1");
  EXPECT_EQ(sent_.size(), 10u);
}

TEST_F(TrapListenerTest, NewWindowStartsAfterTheWindowLength) {
  TrapFloodLimit = 2;
  listener_->AddFilter(AnyFilter(1));
  const std::string trap = SampleTrap();
  for (int i = 0; i < 2; ++i) listener_->OnTrapDatagram(trap, "127.0.0.1");
  clock_ += 61 * kSecond;
  for (int i = 0; i < 2; ++i) listener_->OnTrapDatagram(trap, "127.0.0.1");
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_FALSE(Logged("Too many traps", 5));
  EXPECT_EQ(listener_->FTrapsLatest, 2);
}

TEST_F(TrapListenerTest, MalformedDatagramsAreLoggedOnceAMinute) {
  listener_->AddFilter(AnyFilter(1));
  const std::string bad = test::Unhex("3084ffff");
  listener_->OnTrapDatagram(bad, "127.0.0.1");
  listener_->OnTrapDatagram(bad, "127.0.0.1");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].first.rfind("SNMP Trap Listener Error: Invalid packet received. ASN len1", 0),
            0u);
  EXPECT_EQ(log_[0].second, 5);
  clock_ += 61 * kSecond;
  listener_->OnTrapDatagram(bad, "127.0.0.1");
  EXPECT_EQ(log_.size(), 2u);
  // Not a trap at all: ignored without a log entry.
  listener_->OnTrapDatagram(test::Unhex("0401ff"), "127.0.0.1");
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(listener_->FTrapsTotal, 4);
}

TEST_F(TrapListenerTest, PortChangeWhileOpenReopens) {
  listener_->AddFilter(AnyFilter(1));
  listener_->StartListen();
  ASSERT_EQ(listener_->Status, tlsOpen);
  const int before = listener_->Port();
  listener_->SetPort(before);  // same value: nothing happens
  EXPECT_EQ(statusEvents_, 1);
  listener_->SetPort(before == 1 ? 2 : 1);
  EXPECT_EQ(listener_->Status, tlsOpen);
  EXPECT_EQ(statusEvents_, 3);  // stopped and started again
}

}  // namespace
}  // namespace orvik
