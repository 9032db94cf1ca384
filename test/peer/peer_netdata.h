// The server's side of network discovery for tests: builds the binary LAN list that
// "nmlansupdate" carries and the single LAN record of "nmaddlan" and "nmeditlan", and reads the
// one-host section of the agent's "orviknetHostRes" message. Written from the wire layout, not
// from the agent's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::peer {

struct NetHost {
  std::uint32_t ip = 0;  // host order (first octet most significant)
  std::int32_t agent = 0;
  bool adInfo = false;
  bool hostOk = true;
  std::string hostname, descr, contact, location, os;
  std::int32_t roles = 0;
  std::int32_t pingTime = -1;
  std::vector<std::int32_t> ports;  // up to 16 written
  std::int32_t tcpCount = -1;       // -1: the number of ports
  std::int32_t uptime = -1, snmpFails = 0, interfaces = -1;
  std::uint8_t snmpVer = 99, authType = 0;
  bool useFloat = false;
  std::string community, authPswd, context;
  std::string wmiName, wmiPswd, rpcName, rpcPswd;
  double updated = 0, changed = 0, statusCh = 0, replied = 0;
  std::uint8_t mac[6] = {};
};

struct NetLan {
  bool active = true;
  double modified = 0;
  std::int32_t agent = 0;
  std::uint32_t lowIP = 0, highIP = 0;
  std::int32_t schedule = 0;
  bool ifName = false, ifPing = true, ifTCP = false;
  std::int32_t ifPort = 80, ifTimeout = 500, snmpPort = 161;
  bool checkSNMP = false, checkTCP = false, checkRPC = false, checkWMI = false;
  std::int32_t snmpAccID = -1;
  std::string portList, description;
  std::int32_t id = 0;
  std::int32_t testTime = 0;
  double started = 0, finished = 0;
  std::int32_t threadsUsed = 0;
  // A host-list section follows the record when hostSection is set.
  bool hostSection = false;
  bool replaceHosts = true;
  std::vector<NetHost> hosts;
};

struct NetStreamHeader {
  std::string signature = "ZtVrNetD";
  std::uint16_t version = 0x0101;
  double timeStamp = 0;
  std::int32_t maxID = 0;
  std::optional<std::int32_t> lanCount;  // none: the number of LANs given
};

// The 32-bit address of a dotted text, host order.
std::uint32_t NetIp(std::string_view dotted);

// One LAN record (strings scrambled with key; empty key: plain), without the hosts flag.
std::string NetLanRecord(const NetLan& lan, std::string_view key = {});
// One host (its address first), strings scrambled with key.
std::string NetHostRecord(const NetHost& host, std::string_view key = {});
// The whole stream: header, then each LAN record with its hosts flag and section.
std::string NetDataStream(const NetStreamHeader& header, const std::vector<NetLan>& lans,
                          std::string_view key);

// The host-result message, decoded.
struct NetHostResult {
  std::int32_t lanId = 0;
  std::string stamp;  // 16 hex digits
  std::size_t byteCount = 0;
  bool replace = true;
  std::int32_t count = 0;
  std::uint32_t ip = 0;
  std::int32_t agent = 0;
  bool hostOk = false;
  std::string hostname;
  std::string descr;
  std::int32_t roles = 0;
  std::uint8_t mac[6] = {};
  std::string community, authPswd, wmiName, wmiPswd, rpcName, rpcPswd;
  double changed = 0;
};
// Reads "orviknetHostRes\n<id>\n<stamp>\n<count>\n<section>\r"; nullopt when it is malformed or
// the section's length disagrees with the count.
std::optional<NetHostResult> DecodeNetHostResult(std::string_view message);

}  // namespace orvik::peer
