// Queries against a real snmpd on loopback, started by scripts/peers/snmpd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "snmp/asn1util.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmp_walk.h"
#include "support/peer_daemon.h"
#include "support/proc.h"
#include "support/test_util.h"
#include "support/udp_script.h"

namespace orvik {
namespace {

using test::Narrow;

class SnmpdPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = std::make_unique<test::PeerDaemon>("snmpd");
    dir_ = daemon_->Dir();
    port_ = daemon_->Port();
    started_ = daemon_->Started();
  }

  static void TearDownTestSuite() { daemon_.reset(); }

  void SetUp() override { ASSERT_TRUE(started_) << "snmpd did not start"; }

  static TSnmpToolRec Rec(uint8_t version, const std::string& community) {
    TSnmpToolRec rec;
    rec.Host = "127.0.0.1";
    rec.Port = port_;
    rec.Timeout = 1000;
    rec.Retries = 2;
    rec.SnmpVer = version;
    rec.Community = community;
    return rec;
  }

  static TSnmpToolRec V3(const std::string& user, uint8_t auth, const std::string& authPass,
                         uint8_t priv, const std::string& privPass) {
    TSnmpToolRec rec = Rec(3, user);
    rec.AuthType = auth;
    rec.AuthPswd = authPass;
    rec.PrivType = priv;
    rec.PrivPswd = privPass;
    return rec;
  }

  static inline std::unique_ptr<test::PeerDaemon> daemon_;
  static inline std::string dir_;
  static inline uint16_t port_ = 0;
  static inline bool started_ = false;
};

const char* const kSysLocation = "1.3.6.1.2.1.1.6.0";

TEST_F(SnmpdPeer, GetsAValueInEveryVersionAndSecurityLevel) {
  struct {
    const char* name;
    TSnmpToolRec rec;
  } cases[] = {
      {"v1", Rec(0, "orvikRO")},
      {"v2c", Rec(1, "orvikRO")},
      {"v3 SHA authNoPriv", V3("orvikAuth", 2, "authonly123", 0, "")},
      {"v3 MD5 authNoPriv", V3("orvikMD5", 1, "md5pass123", 0, "")},
      {"v3 MD5/DES authPriv", V3("orvikMD5", 1, "md5pass123", 1, "despass123")},
      {"v3 SHA/AES authPriv", V3("orvikSHA", 2, "shapass123", 3, "aespass123")},
  };
  for (const auto& c : cases) {
    std::string value;
    std::u16string error;
    EXPECT_TRUE(c.rec.GetValue(kSysLocation, value, error)) << c.name << ": " << Narrow(error);
    EXPECT_EQ(value, "orvik-loopback") << c.name;
  }
}

TEST_F(SnmpdPeer, CachedPasswordDigestsGiveTheSameKeys) {
  TSnmpToolRec rec = V3("orvikSHA", 2, "shapass123", 3, "aespass123");
  rec.AuthHash = SnmpPasswordDigest(rec.AuthPswd, TV3Auth::AuthSHA1);
  rec.PrivHash = SnmpPasswordDigest(rec.PrivPswd, TV3Auth::AuthSHA1);
  std::string value;
  std::u16string error;
  EXPECT_TRUE(rec.GetValue(kSysLocation, value, error)) << Narrow(error);
  EXPECT_EQ(value, "orvik-loopback");
}

TEST_F(SnmpdPeer, WalksWithGetBulkAndGetNext) {
  auto snmp = CreateSnmpSend(Rec(1, "orvikRO"));
  std::vector<std::string> rows;
  EXPECT_EQ(snmp->BulkWalk("1.3.6.1.2.1.1.9.1.2", 3, rows, false), 3);
  EXPECT_EQ(rows.size(), 3u);

  // The walks end where the subtree ends.
  rows.clear();
  int n = snmp->BulkWalk("1.3.6.1.2.1.1", 100, rows, false);
  EXPECT_GT(n, 5);
  EXPECT_LT(n, 100);
  auto v3 = CreateSnmpSend(V3("orvikSHA", 2, "shapass123", 3, "aespass123"));
  rows.clear();
  n = v3->BulkWalk("1.3.6.1.2.1.1.9.1.2", 20, rows, false);
  EXPECT_GT(n, 3);
  EXPECT_LT(n, 20);

  snmp->ClearVars();
  snmp->FQuery.FPDUType = PDUGetNextRequest;
  snmp->FQuery.MIBAdd("1.3.6.1.2.1.1.5", "", ASN1_NULL);
  ASSERT_TRUE(snmp->SendRequest());
  std::string oid;
  std::string value;
  int32_t type = 0;
  std::u16string error;
  EXPECT_TRUE(snmp->FReply.GetReplyVar(oid, false, value, type, error));
  EXPECT_EQ(oid, "1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(type, ASN1_OCTSTR);
}

TEST_F(SnmpdPeer, AgentErrorsBecomeTheirTexts) {
  struct {
    const char* name;
    TSnmpToolRec rec;
    const char* oid;
    const char* error;
  } cases[] = {
      {"wrong digest", V3("orvikSHA", 2, "wrongpass1", 0, ""), kSysLocation,
       "SNMP error: Wrong digest"},
      {"unknown user", V3("nobody", 2, "whatever1", 0, ""), kSysLocation,
       "SNMP error: Unknown user name"},
      {"no such object", Rec(1, "orvikRO"), "1.3.6.1.2.1.1.99.0", "SNMP error: No such object"},
      {"v1 no such name", Rec(0, "orvikRO"), "1.3.6.1.2.1.1.99.0", "SNMP error: No such name"},
  };
  for (const auto& c : cases) {
    std::string value;
    std::u16string error;
    EXPECT_FALSE(c.rec.GetValue(c.oid, value, error)) << c.name;
    EXPECT_EQ(Narrow(error), c.error) << c.name;
  }
  // A wrong community is dropped by the agent.
  TSnmpToolRec wrong = Rec(1, "not-a-community");
  wrong.Retries = 1;
  std::string value;
  std::u16string error;
  EXPECT_FALSE(wrong.GetValue(kSysLocation, value, error));
  EXPECT_EQ(Narrow(error), "Timeout");
}

TEST_F(SnmpdPeer, NumbersReadAsIntegers) {
  const TSnmpToolRec rec = Rec(1, "orvikRO");
  int64_t uptime = -1;
  std::u16string error;
  EXPECT_TRUE(rec.GetInt64("1.3.6.1.2.1.1.3.0", uptime, error)) << Narrow(error);
  EXPECT_GE(uptime, 0);
  int32_t interfaces = 0;
  EXPECT_TRUE(rec.GetInteger("1.3.6.1.2.1.2.1.0", interfaces, error)) << Narrow(error);
  EXPECT_GT(interfaces, 0);
}

// Through a link that duplicates every answer, or delivers the first one after the retry, each
// request takes its own answer: a version-3 query is not answered by the report of its engine
// discovery, and a walk reads the same rows as over a sound link.
TEST_F(SnmpdPeer, DuplicatedAndLateAnswersAreNotTakenForLaterOnes) {
  const std::string sysOrDescr = "1.3.6.1.2.1.1.9.1.3";
  struct {
    const char* name;
    TSnmpToolRec rec;
  } cases[] = {
      {"v2c", Rec(1, "orvikRO")},
      {"v3 SHA/AES authPriv", V3("orvikSHA", 2, "shapass123", 3, "aespass123")},
      {"v3 MD5 authNoPriv", V3("orvikMD5", 1, "md5pass123", 0, "")},
  };
  for (const auto& c : cases) {
    TSnmpWalkResult sound;
    ASSERT_TRUE(SnmpWalkColumn(c.rec, sysOrDescr, 100, -1, "", 20, sound))
        << c.name << ": " << Narrow(sound.ErrorText);
    ASSERT_GT(sound.RowCount, 3) << c.name;
    for (const auto fault :
         {test::RelayFault::DuplicateEvery, test::RelayFault::HoldFirstUntilNext}) {
      SCOPED_TRACE(std::string(c.name) +
                   (fault == test::RelayFault::DuplicateEvery ? ", duplicated" : ", late"));
      TSnmpToolRec rec = c.rec;
      {
        test::UdpRelay relay(port_, fault);
        rec.Port = relay.Port();
        std::string value;
        std::u16string error;
        EXPECT_TRUE(rec.GetValue(kSysLocation, value, error)) << Narrow(error);
        EXPECT_EQ(value, "orvik-loopback");
      }
      for (const int32_t bulk : {20, 1}) {
        test::UdpRelay relay(port_, fault);
        rec.Port = relay.Port();
        TSnmpWalkResult r;
        EXPECT_TRUE(SnmpWalkColumn(rec, sysOrDescr, 100, -1, "", bulk, r)) << Narrow(r.ErrorText);
        EXPECT_EQ(r.AllRows, sound.AllRows) << "bulk " << bulk;
      }
    }
  }
}

}  // namespace
}  // namespace orvik
