#include "discovery/discovery_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/name_resolution.h"
#include "core/request_text.h"
#include "peer/peer_netdata.h"

namespace orvik {
namespace {

using peer::NetHost;
using peer::NetIp;
using peer::NetLan;
using peer::NetStreamHeader;

constexpr const char* kCorrupt = "Cannot read network discovery data. File may be corrupt";

NetLan Lan(std::int32_t id, std::int32_t agent, const char* low, const char* high) {
  NetLan lan;
  lan.id = id;
  lan.agent = agent;
  lan.lowIP = NetIp(low);
  lan.highIP = NetIp(high);
  lan.description = "lan " + std::to_string(id);
  lan.portList = "80,443";
  return lan;
}

NetHost Host(const char* ip, const char* name) {
  NetHost h;
  h.ip = NetIp(ip);
  h.hostname = name;
  return h;
}

std::string Stream(const std::vector<NetLan>& lans, NetStreamHeader header = {}) {
  return peer::NetDataStream(header, lans, DiscoveryKey());
}

std::unique_ptr<TStreamEx> MemStream(const std::string& bytes) {
  auto s = std::make_unique<TStreamEx>(std::make_unique<TMemoryStream>());
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s->Seek(0, platform::soFromBeginning);
  return s;
}

// Loads bytes; returns the failure text, empty on success.
std::string Load(TNetworkDiscovery& d, const std::string& bytes, bool update = false) {
  auto s = MemStream(bytes);
  try {
    d.LoadFromStream(*s, update);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::vector<std::string> Addresses(TNetworkDiscovery& d, const char* inside) {
  std::lock_guard<std::recursive_mutex> g(d.Lock());
  std::vector<std::string> out;
  if (TLanHosts* hosts = d.FindHosts(-2, NetIp(inside)))
    for (const TScanHostRes& r : hosts->Items()) out.push_back(HostIPToStr(r.ip));
  return out;
}

std::vector<std::int32_t> Ids(TNetworkDiscovery& d) {
  std::vector<std::int32_t> ids;
  for (const TScanLan& l : d.GetNetworks(-2, false)) ids.push_back(l.Params.ID);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Stream header and LAN records

TEST(DiscoveryStream, HeaderSignatureAndVersion) {
  struct {
    const char* signature;
    std::uint16_t version;
    const char* error;
  } cases[] = {
      {"ZtVrNetD", 0x0101, ""},
      {"ZtVrNetD", 0x01FF, ""},
      {"ZtVrNetE", 0x0101, "File is corrupt, or is not a netdata file"},
      {"ZtVrNet", 0x0101, "File is corrupt, or is not a netdata file"},
      {"ZtVrNetD", 0x0200,
       "Unsupported file version: 0200\r\nPlease download the latest version of Vireon"},
      {"ZtVrNetD", 0xAB01,
       "Unsupported file version: AB01\r\nPlease download the latest version of Vireon"},
  };
  for (const auto& c : cases) {
    TNetworkDiscovery d;
    NetStreamHeader h;
    h.signature = c.signature;
    h.version = c.version;
    EXPECT_EQ(Load(d, Stream({Lan(3, 1, "10.0.0.1", "10.0.0.9")}, h)), c.error)
        << c.signature << " " << c.version;
    EXPECT_EQ(d.LanCount(), *c.error ? 0 : 1);
  }
}

TEST(DiscoveryStream, LanRecordRoundTripsEveryField) {
  NetLan l = Lan(17, 4, "192.168.1.1", "192.168.1.254");
  l.modified = 45000.5;
  l.schedule = 9;
  l.ifName = true;
  l.ifTCP = true;
  l.ifPort = 8080;
  l.ifTimeout = 750;
  l.snmpPort = 1161;
  l.checkSNMP = l.checkRPC = true;
  l.snmpAccID = 3;
  l.testTime = 42;
  l.started = 45000.25;
  l.finished = 45000.75;
  l.threadsUsed = 12;
  TNetworkDiscovery d;
  NetStreamHeader h;
  h.maxID = 20;
  h.timeStamp = 45001;
  ASSERT_EQ(Load(d, Stream({l}, h)), "");
  TScanLan got;
  ASSERT_TRUE(d.GetLANparamsByID(17, got));
  const TScanLANParams& p = got.Params;
  EXPECT_TRUE(p.Active);
  EXPECT_EQ(p.modified, 45000.5);
  EXPECT_EQ(p.agent, 4);
  EXPECT_EQ(HostIPToStr(p.lowIP), "192.168.1.1");
  EXPECT_EQ(HostIPToStr(p.highIP), "192.168.1.254");
  EXPECT_EQ(p.Schedule, 9);
  EXPECT_TRUE(p.ifName && p.ifPing && p.ifTCP);
  EXPECT_EQ(p.ifPort, 8080);
  EXPECT_EQ(p.ifTimeout, 750);
  EXPECT_EQ(p.snmpPort, 1161);
  EXPECT_TRUE(p.checkSNMP && !p.checkTCP && p.checkRPC && !p.checkWMI);
  EXPECT_EQ(p.snmpAccID, 3);
  EXPECT_EQ(p.inPortList, "80,443");
  EXPECT_EQ(p.description, "lan 17");
  EXPECT_EQ(got.Info.TestTime, 42);
  EXPECT_EQ(got.Info.Started, 45000.25);
  EXPECT_EQ(got.Info.Finished, 45000.75);
  EXPECT_EQ(got.Info.ThreadsUsed, 12);
  EXPECT_EQ(d.MaxID(), 20);
  EXPECT_EQ(d.TimeStamp(), 45001);
}

TEST(DiscoveryStream, StringsAfterTheHeaderNeedTheDiscoveryKey) {
  TNetworkDiscovery d;
  const std::string other = peer::NetDataStream({}, {Lan(1, 1, "10.0.0.1", "10.0.0.9")},
                                                "a-server-key-of-another-installation");
  // The description is unreadable with the wrong key, but lengths are plain: it still loads.
  ASSERT_EQ(Load(d, other), "");
  TScanLan got;
  ASSERT_TRUE(d.GetLANparamsByID(1, got));
  EXPECT_NE(got.Params.description, "lan 1");
  SetDiscoveryKey("a-server-key-of-another-installation");
  ASSERT_EQ(Load(d, other), "");
  ASSERT_TRUE(d.GetLANparamsByID(1, got));
  EXPECT_EQ(got.Params.description, "lan 1");
  SetDiscoveryKey("");
  EXPECT_EQ(DiscoveryKey(), DefaultDiscoveryKey());
  EXPECT_EQ(DefaultDiscoveryKey().size(), 60u);
}

// ---------------------------------------------------------------------------------------------
// LAN list rules

TEST(DiscoveryLans, ReplaceModeWithNoLansEmptiesEverythingAndTakesMaxId) {
  TNetworkDiscovery d;
  ASSERT_EQ(Load(d, Stream({Lan(5, 1, "10.0.0.1", "10.0.0.9"), Lan(9, 1, "10.0.1.1", "10.0.1.9")})),
            "");
  ASSERT_EQ(d.MaxID(), 9);
  NetStreamHeader h;
  h.maxID = 3;
  ASSERT_EQ(Load(d, Stream({}, h)), "");
  EXPECT_EQ(d.LanCount(), 0);
  EXPECT_EQ(d.MaxID(), 3);
  EXPECT_EQ(d.FindHosts(-2, NetIp("10.0.0.5")), nullptr);
}

TEST(DiscoveryLans, OverlapsArePerAgentAndTouchingRangesOverlap) {
  struct {
    std::int32_t agent2;
    const char* low2;
    const char* high2;
    bool overlap;
  } cases[] = {
      {1, "10.0.0.50", "10.0.0.200", true},
      {2, "10.0.0.50", "10.0.0.200", false},
      {1, "10.0.0.100", "10.0.0.200", true},
      {1, "10.0.0.101", "10.0.0.200", false},
      {1, "9.0.0.0", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    TNetworkDiscovery d;
    std::string error = Load(d, Stream({Lan(1, 1, "10.0.0.1", "10.0.0.100"),
                                        Lan(2, c.agent2, c.low2, c.high2),
                                        Lan(3, 1, "10.0.5.1", "10.0.5.9")}));
    if (c.overlap) {
      EXPECT_EQ(error, std::string("Network discovery config error: several LANs share IP "
                                   "addresses\r\n") +
                           c.low2 + " - " + c.high2);
      // The other LANs are taken.
      EXPECT_EQ(Ids(d), (std::vector<std::int32_t>{1, 3}));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(Ids(d), (std::vector<std::int32_t>{1, 2, 3}));
    }
  }
}

TEST(DiscoveryLans, UpdateModeKeepsAKnownLanWhoseHighAddressChanged) {
  TNetworkDiscovery d;
  NetLan first = Lan(4, 1, "10.0.0.1", "10.0.0.50");
  first.testTime = 30;
  ASSERT_EQ(Load(d, Stream({first})), "");
  NetLan moved = first;
  moved.highIP = NetIp("10.0.0.80");
  moved.description = "changed";
  moved.testTime = 99;
  NetLan renamed = Lan(6, 2, "10.0.9.1", "10.0.9.9");
  ASSERT_EQ(Load(d, Stream({moved, renamed}), true), "");
  TScanLan got;
  ASSERT_TRUE(d.GetLANparamsByID(4, got));
  EXPECT_EQ(HostIPToStr(got.Params.highIP), "10.0.0.50");
  EXPECT_EQ(got.Params.description, "lan 4");
  EXPECT_EQ(got.Info.TestTime, 30);
  EXPECT_EQ(d.LanCount(), 2);
  // The same range with new settings is taken, statistics too.
  NetLan same = first;
  same.description = "new text";
  same.testTime = 77;
  ASSERT_EQ(Load(d, Stream({same}), true), "");
  ASSERT_TRUE(d.GetLANparamsByID(4, got));
  EXPECT_EQ(got.Params.description, "new text");
  EXPECT_EQ(got.Info.TestTime, 77);
  EXPECT_EQ(d.LanCount(), 2);
}

TEST(DiscoveryLans, IdentifiersFollowMaxId) {
  TNetworkDiscovery d;
  NetStreamHeader h;
  h.maxID = 7;
  ASSERT_EQ(Load(d, Stream({Lan(2, 1, "10.0.0.1", "10.0.0.9")}, h)), "");
  TScanLan lan;
  lan.Params.agent = 1;
  lan.Params.lowIP = NetIp("10.1.0.1");
  lan.Params.highIP = NetIp("10.1.0.9");
  int index = d.AddLan(lan, false, false);
  ASSERT_EQ(index, 1);
  EXPECT_EQ(d.GetNetworks(1, false)[1].Params.ID, 8);
  lan.Params.lowIP = NetIp("10.2.0.1");
  lan.Params.highIP = NetIp("10.2.0.9");
  lan.Params.ID = 12;
  ASSERT_EQ(d.AddLan(lan, true, false), 2);
  EXPECT_EQ(d.MaxID(), 12);
  // A keep-identifier add below MaxID leaves it.
  lan.Params.lowIP = NetIp("10.3.0.1");
  lan.Params.highIP = NetIp("10.3.0.9");
  lan.Params.ID = 10;
  ASSERT_EQ(d.AddLan(lan, true, false), 3);
  EXPECT_EQ(d.MaxID(), 12);
  // Overlap refused unless forced; removal frees the host list too.
  EXPECT_EQ(d.AddLan(lan, true, false), -1);
  EXPECT_EQ(d.AddLan(lan, true, true), 4);
  d.RemoveLANbyID(12);
  EXPECT_EQ(Ids(d), (std::vector<std::int32_t>{2, 8, 10, 10}));
  EXPECT_EQ(d.FindHosts(1, NetIp("10.2.0.5")), nullptr);
}

TEST(DiscoveryLans, RemovingALanFreesItsOwnHostList) {
  TNetworkDiscovery d;
  NetLan wide = Lan(1, 1, "10.0.0.1", "10.0.0.100");
  wide.hostSection = true;
  wide.hosts = {Host("10.0.0.50", "fifty")};
  // A range whose low address lies above its high one holds no host; this one overlaps
  // nothing by the range rule although its low address lies inside the first LAN.
  NetLan empty = Lan(2, 1, "10.0.0.50", "10.0.0.0");
  ASSERT_EQ(Load(d, Stream({wide, empty})), "");
  d.RemoveLANbyID(2);
  EXPECT_EQ(Ids(d), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(Addresses(d, "10.0.0.50"), (std::vector<std::string>{"10.0.0.50"}));
}

TEST(DiscoveryLans, ChangeParamsOnlyForTheSameAgentAndRange) {
  TNetworkDiscovery d;
  ASSERT_EQ(Load(d, Stream({Lan(3, 1, "10.0.0.1", "10.0.0.9")})), "");
  TScanLan lan;
  ASSERT_TRUE(d.GetLANparamsByID(3, lan));
  lan.Params.description = "edited";
  lan.Params.highIP = NetIp("10.0.0.10");
  EXPECT_TRUE(d.ChangeLanParamsByID(3, lan.Params));
  TScanLan got;
  ASSERT_TRUE(d.GetLANparamsByID(3, got));
  EXPECT_EQ(got.Params.description, "lan 3");
  lan.Params.highIP = NetIp("10.0.0.9");
  EXPECT_TRUE(d.ChangeLanParamsByID(3, lan.Params));
  ASSERT_TRUE(d.GetLANparamsByID(3, got));
  EXPECT_EQ(got.Params.description, "edited");
  EXPECT_FALSE(d.ChangeLanParamsByID(4, lan.Params));
}

// ---------------------------------------------------------------------------------------------
// Host-list sections

TEST(DiscoveryHosts, SectionsEndSortedInUnsignedOrder) {
  struct {
    bool replace;
    std::vector<const char*> in;
    std::vector<std::string> want;
  } cases[] = {
      {false, {"10.0.0.9", "10.0.0.3", "10.0.0.5"}, {"10.0.0.3", "10.0.0.5", "10.0.0.9"}},
      {true, {"10.0.0.9", "10.0.0.3", "10.0.0.5"}, {"10.0.0.3", "10.0.0.5", "10.0.0.9"}},
      {true, {"200.0.0.1", "10.0.0.1", "128.0.0.1"}, {"10.0.0.1", "128.0.0.1", "200.0.0.1"}},
      {true, {"10.0.0.4", "10.0.0.2", "10.0.0.4"}, {"10.0.0.2", "10.0.0.4"}},
  };
  for (const auto& c : cases) {
    TNetworkDiscovery d;
    NetLan lan = Lan(1, 1, "0.0.0.1", "255.255.255.254");
    lan.hostSection = true;
    lan.replaceHosts = c.replace;
    for (const char* ip : c.in) lan.hosts.push_back(Host(ip, ip));
    ASSERT_EQ(Load(d, Stream({lan})), "");
    EXPECT_EQ(Addresses(d, "10.0.0.1"), c.want);
    // The search finds every record of the loaded order.
    for (const std::string& ip : c.want) {
      TScanHostRes r;
      EXPECT_TRUE(d.GetHostRes(1, NetIp(ip), r)) << ip;
      EXPECT_EQ(r.hostname, ip);
    }
  }
}

TEST(DiscoveryHosts, UpdateSectionMergesIntoTheListAndClampsTcpCount) {
  TNetworkDiscovery d;
  NetLan lan = Lan(1, 1, "10.0.0.1", "10.0.0.20");
  lan.hostSection = true;
  lan.hosts = {Host("10.0.0.5", "five"), Host("10.0.0.7", "seven")};
  ASSERT_EQ(Load(d, Stream({lan})), "");
  lan.replaceHosts = false;
  NetHost big = Host("10.0.0.6", "six");
  big.tcpCount = 1000;
  lan.hosts = {big};
  ASSERT_EQ(Load(d, Stream({lan}), true), "");
  EXPECT_EQ(Addresses(d, "10.0.0.1"), (std::vector<std::string>{"10.0.0.5", "10.0.0.6",
                                                                 "10.0.0.7"}));
  TScanHostRes r;
  ASSERT_TRUE(d.GetHostRes(1, NetIp("10.0.0.6"), r));
  EXPECT_EQ(r.TCPcount, 16);
  // A negative count reads as none.
  std::string rec = peer::NetHostRecord(Host("10.0.0.5", "x"), DiscoveryKey());
  const std::size_t countAt = 4 + 8 + 4 + 1 + 1 + 5 * 4 + 1 + 4 + 4 + 64;
  const std::int32_t minus = -5;
  rec.replace(countAt, 4, reinterpret_cast<const char*>(&minus), 4);
  std::string section = std::string(1, '\0') + std::string("\x01\0\0\0", 4) + rec;
  auto s = MemStream(section);
  s->EncryptionKey = DiscoveryKey();
  TLanHosts hosts(1, NetIp("10.0.0.1"), NetIp("10.0.0.20"));
  hosts.LoadFromStream(*s);
  ASSERT_EQ(hosts.Count(), 1);
  EXPECT_EQ(hosts.Item(0).TCPcount, 0);
  EXPECT_EQ(hosts.Item(0).hostname, "x");
}

// ---------------------------------------------------------------------------------------------
// Bad input: every failure leaves the previous lists as they were.

class DiscoveryBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    NetLan lan = Lan(4, 1, "10.9.0.1", "10.9.0.9");
    lan.hostSection = true;
    lan.hosts = {Host("10.9.0.2", "kept")};
    NetStreamHeader h;
    h.maxID = 4;
    ASSERT_EQ(Load(d, Stream({lan}, h)), "");
  }
  void ExpectIntact() {
    EXPECT_EQ(Ids(d), (std::vector<std::int32_t>{4}));
    EXPECT_EQ(d.MaxID(), 4);
    EXPECT_EQ(Addresses(d, "10.9.0.1"), (std::vector<std::string>{"10.9.0.2"}));
  }
  TNetworkDiscovery d;
};

TEST_F(DiscoveryBadInput, EveryTruncationFailsAndChangesNothing) {
  NetLan a = Lan(1, 1, "10.0.0.1", "10.0.0.20");
  a.hostSection = true;
  a.hosts = {Host("10.0.0.3", "three"), Host("10.0.0.4", "four")};
  NetLan b = Lan(2, 1, "10.0.1.1", "10.0.1.20");
  const std::string full = Stream({a, b});
  for (bool update : {false, true}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      EXPECT_NE(Load(d, full.substr(0, n), update), "") << n;
      ExpectIntact();
      if (HasFailure()) return;
    }
  }
}

TEST_F(DiscoveryBadInput, CountsAndLengthsGetTheirTexts) {
  NetLan a = Lan(1, 1, "10.0.0.1", "10.0.0.20");
  NetStreamHeader three;
  three.lanCount = 3;
  const std::string twoOfThree = Stream({a, Lan(2, 1, "10.0.1.1", "10.0.1.20")}, three);
  NetStreamHeader huge;
  huge.lanCount = 0x7FFFFFFF;
  NetStreamHeader negative;
  negative.lanCount = static_cast<std::int32_t>(0x80000000u);
  NetLan hostsHuge = a;
  hostsHuge.hostSection = true;
  std::string hostCount = Stream({hostsHuge});
  // The section's count sits at the very end of this stream (no hosts follow).
  hostCount.replace(hostCount.size() - 4, 4, "\xFF\xFF\xFF\x7F", 4);
  std::string longString = Stream({a});
  // The signature's length field.
  longString.replace(0, 4, "\x00\x00\x01\x00", 4);

  struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"3 announced, 2 present", twoOfThree, kCorrupt},
      {"LAN count 2^31-1", Stream({a}, huge), kCorrupt},
      {"LAN count 2^31", Stream({a}, negative), kCorrupt},
      {"host count 2^31-1", hostCount, kCorrupt},
      {"string length 65536", longString, "String is too long. File may be corrupt."},
      {"empty", "", "Unexpected end of file/stream."},
      {"garbage", std::string("\x08\0\0\0garbage!", 12), "File is corrupt, or is not a netdata file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Load(d, c.bytes), c.error) << c.what;
    ExpectIntact();
  }
}

// ---------------------------------------------------------------------------------------------
// Host-record writer and messages

TEST(DiscoveryWriter, OneHostSectionIs206BytesWithoutStringsAndCarriesNoPasswords) {
  TScanHostRes r;
  r.Init();
  r.ip = NetIp("10.0.0.5");
  auto out = MemStream("");
  WriteHostResStream(*out, r);
  EXPECT_EQ(out->Size(), 206);

  r.hostname = "host5";
  r.Roles = 0x180;
  r.SnmpAcc.SnmpVer = 1;
  r.SnmpAcc.Community = "public";
  r.SnmpAcc.AuthPswd = "snmp-secret";
  r.WmiAccName = "wmi";
  r.WmiAccPswd = "wmi-secret";
  r.RpcAccName = "rpc";
  r.RpcAccPswd = "rpc-secret";
  r.Changed = 45000.5;
  const std::string msg = FormatHostResult(7, r, 45001);
  auto decoded = peer::DecodeNetHostResult(msg);
  ASSERT_TRUE(decoded) << msg;
  EXPECT_EQ(decoded->lanId, 7);
  EXPECT_FALSE(decoded->replace);
  EXPECT_EQ(decoded->count, 1);
  EXPECT_EQ(HostIPToStr(decoded->ip), "10.0.0.5");
  EXPECT_EQ(decoded->hostname, "host5");
  EXPECT_EQ(decoded->roles, 0x180);
  EXPECT_EQ(decoded->community, "public");
  EXPECT_EQ(decoded->wmiName, "wmi");
  EXPECT_EQ(decoded->rpcName, "rpc");
  EXPECT_EQ(decoded->authPswd, "");
  EXPECT_EQ(decoded->wmiPswd, "");
  EXPECT_EQ(decoded->rpcPswd, "");
  EXPECT_EQ(decoded->changed, 45000.5);
  EXPECT_EQ(msg.find("secret"), std::string::npos);

  // What the writer writes, the reader reads back.
  auto back = MemStream("");
  WriteHostRes(*back, r);
  back->Seek(4, platform::soFromBeginning);
  TScanHostRes read;
  ReadHostRes(*back, read);
  EXPECT_EQ(read.hostname, "host5");
  EXPECT_EQ(read.SnmpAcc.Community, "public");
  EXPECT_EQ(read.Changed, 45000.5);
}

TEST(DiscoveryWriter, NetStatusCarriesAgesInDays) {
  TScanInfo info;
  info.Started = 45000;
  info.Finished = 0;  // never finished: the age is now itself
  info.TestTime = 12;
  info.ThreadsUsed = 4;
  EXPECT_EQ(FormatNetStatus(3, info, 45000.5),
            "orviknetNetStatus\n3\n000000000000E03F\n" + DoubleToHex(45000.5) +
                "\n12\n4\n\n\r");
}

}  // namespace
}  // namespace orvik
