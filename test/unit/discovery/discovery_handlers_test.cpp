// The LAN commands of the link and the test workers' merge, on a discovery object of their own.
#include "discovery/discovery_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/name_resolution.h"
#include "core/request_text.h"
#include "peer/peer_netdata.h"

namespace orvik {
namespace {

using peer::NetIp;
using peer::NetLan;

NetLan Lan(std::int32_t id, const char* low, const char* high) {
  NetLan lan;
  lan.id = id;
  lan.agent = 1;
  lan.lowIP = NetIp(low);
  lan.highIP = NetIp(high);
  return lan;
}

class DiscoveryCommands : public ::testing::Test {
 protected:
  struct Outcome {
    std::string reply, memo, log;
  };
  Outcome LansUpdate(const std::string& params, bool& start) {
    Outcome o;
    cmds.LansUpdateRequest(o.reply, params, o.memo, o.log, start);
    return o;
  }
  template <class F>
  Outcome Run(F method, const std::string& params) {
    Outcome o;
    (cmds.*method)(o.reply, params, o.memo, o.log, lansTime);
    return o;
  }
  std::string Stream(const std::vector<NetLan>& lans) {
    return peer::NetDataStream({}, lans, DiscoveryKey());
  }

  std::shared_ptr<TNetworkDiscovery> data = std::make_shared<TNetworkDiscovery>();
  TDiscoveryCommands cmds{data};
  double lansTime = -1;
};

TEST_F(DiscoveryCommands, LansUpdateStartsStopsAndRefusesCorruptData) {
  const std::string three =
      Stream({Lan(1, "10.0.0.1", "10.0.0.9"), Lan(2, "10.0.1.1", "10.0.1.9"),
              Lan(3, "10.0.2.1", "10.0.2.9")});
  bool start = false;
  Outcome o = LansUpdate("1\n0\n" + three, start);
  EXPECT_EQ(o.reply, "");
  EXPECT_EQ(o.memo, " Discovery started (3)");
  EXPECT_TRUE(start);
  EXPECT_TRUE(data->DiscoveryWanted());
  EXPECT_EQ(cmds.LanCount(), 3);

  o = LansUpdate("0\n0\n" + three, start);
  EXPECT_EQ(o.memo, "Discovery stopped");
  EXPECT_FALSE(start);
  EXPECT_FALSE(data->DiscoveryWanted());

  o = LansUpdate("1\n0\n" + Stream({}), start);
  EXPECT_EQ(o.memo, " 0 LANs for discovery");

  ASSERT_EQ(LansUpdate("0\n0\n" + three, start).reply, "");
  o = LansUpdate("1\n1\n" + three.substr(0, three.size() - 7), start);
  EXPECT_EQ(o.reply, "501\n Cannot process LAN data");
  EXPECT_EQ(o.log, "Cannot process LAN data\r\n");
  EXPECT_TRUE(start);  // the flag is taken before the data
  EXPECT_EQ(cmds.LanCount(), 3);
}

TEST_F(DiscoveryCommands, AddEditAndDeleteSingleLans) {
  using C = TDiscoveryCommands;
  const std::string stamp = DoubleToHex(45123.25);
  const NetLan first = Lan(5, "10.0.0.1", "10.0.0.9");
  Outcome o = Run(&C::AddLanRequest, stamp + "\n" + peer::NetLanRecord(first));
  EXPECT_EQ(o.reply, "");
  EXPECT_EQ(o.memo, "New LAN added");
  EXPECT_EQ(lansTime, 45123.25);
  TScanLan got;
  ASSERT_TRUE(data->GetLANparamsByID(5, got));
  EXPECT_GT(got.Params.modified, 40000);  // the time of arrival

  NetLan overlapping = Lan(6, "10.0.0.9", "10.0.0.30");
  o = Run(&C::AddLanRequest, stamp + "\n" + peer::NetLanRecord(overlapping));
  EXPECT_EQ(o.reply, "300\nLAN not created");
  EXPECT_EQ(o.log, "LAN not created\r\n");
  const std::string whole = peer::NetLanRecord(Lan(7, "10.0.5.1", "10.0.5.9"));
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    o = Run(&C::AddLanRequest, stamp + "\n" + whole.substr(0, cut));
    EXPECT_EQ(o.reply, "501\nInvalid AddLAN params") << cut;
    EXPECT_EQ(o.log, "Invalid AddLAN params\r\n");
  }
  EXPECT_EQ(cmds.LanCount(), 1);

  NetLan edited = first;
  edited.description = "edited";
  o = Run(&C::EditLanRequest, stamp + "\n" + peer::NetLanRecord(edited));
  EXPECT_EQ(o.reply, "");
  EXPECT_EQ(o.memo, "LAN params changed");
  ASSERT_TRUE(data->GetLANparamsByID(5, got));
  EXPECT_EQ(got.Params.description, "edited");
  edited.id = 99;
  o = Run(&C::EditLanRequest, stamp + "\n" + peer::NetLanRecord(edited));
  EXPECT_EQ(o.log, "LAN params NOT changed\r\n");
  o = Run(&C::EditLanRequest, stamp + "\n" + whole.substr(0, 9));
  EXPECT_EQ(o.reply, "501\nInvalid EditLAN params");

  struct {
    std::string params;
    std::string reply;
    double lansTime;
    int lansLeft;
  } deletes[] = {
      {"abc\n", "501\nInvalid DelLAN params", 0, 1},
      {stamp + "\nx\n", "501\nInvalid DelLAN params", 45123.25, 1},
      {"99999999999\n", "501\nInvalid DelLAN params", 0, 1},
      {"4\n", "", 0, 1},
      {stamp + "\n5\n", "", 45123.25, 0},
  };
  for (const auto& c : deletes) {
    lansTime = -1;
    o = Run(&C::DelLanRequest, c.params);
    EXPECT_EQ(o.reply, c.reply) << c.params;
    EXPECT_EQ(lansTime, c.lansTime) << c.params;
    EXPECT_EQ(cmds.LanCount(), c.lansLeft) << c.params;
    if (c.reply.empty()) {
      EXPECT_EQ(o.memo, "LAN removed");
    }
  }
  ASSERT_EQ(Run(&C::AddLanRequest, stamp + "\n" + peer::NetLanRecord(first)).reply, "");
  EXPECT_EQ(Run(&C::DelLanRequest, "5\n").reply, "");
  EXPECT_EQ(cmds.LanCount(), 0);
}

TEST_F(DiscoveryCommands, TestResultsBecomeHostResultMessages) {
  bool start = false;
  ASSERT_EQ(LansUpdate("0\n0\n" + Stream({Lan(4, "127.0.0.1", "127.0.0.20")}), start).reply, "");
  data->SetCurrLanID(4);
  TTestHostRec host;
  host.NewIP = NetIp("127.0.0.5");
  host.Fhost = "box5";
  host.hostOk = true;
  host.role = 0x100;
  host.FUser = "admin";
  host.FPswd = "secret";
  bool moved = true, changed = false;
  std::string message;
  cmds.SetHostIP4(host, moved, changed, message);
  EXPECT_FALSE(moved);
  ASSERT_TRUE(changed);
  auto decoded = peer::DecodeNetHostResult(message);
  ASSERT_TRUE(decoded) << message;
  EXPECT_EQ(decoded->lanId, 4);
  EXPECT_EQ(HostIPToStr(decoded->ip), "127.0.0.5");
  EXPECT_EQ(decoded->hostname, "box5");
  EXPECT_EQ(decoded->roles, 0x100);
  EXPECT_EQ(decoded->rpcName, "admin");
  EXPECT_EQ(decoded->rpcPswd, "");
  // The same knowledge again is no change; an address outside every LAN none either.
  cmds.SetHostIP4(host, moved, changed, message);
  EXPECT_FALSE(changed);
  EXPECT_EQ(message, "");
  host.NewIP = NetIp("127.0.0.50");
  cmds.SetHostIP4(host, moved, changed, message);
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace orvik
