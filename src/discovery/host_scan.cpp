#include "discovery/host_scan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

#include "checks/host/service_engine.h"
#include "checks/net/icmp.h"
#include "checks/wmi/wmi_query.h"
#include "common/server_vocabulary.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/sync_socket.h"
#include "discovery/port_list.h"
#include "discovery/snmp_discovery.h"
#include "platform/os_resolver.h"
#include "snmp/snmp_texts.h"
#include "snmp/snmp_tool.h"

namespace orvik {

namespace {

constexpr double kFiveMinutes = 5.0 / (24 * 60);
constexpr double kTenMinutes = 10.0 / (24 * 60);

// The form a resolver gives for an address without a name of its own: "d.c.b.a.in-addr.arpa".
std::string ReverseZonePrefix(std::uint32_t ip) {
  return std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
         std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24) + ".";
}

void Cut(std::string& field) {
  if (field.size() > kMaxHostField) field.resize(kMaxHostField);
}

// A count an SNMP agent answered: decimal digits alone, at most max. Anything else (words, a
// sign, bytes after the digits, a value that would not fit the record) is no count: false.
bool Count(const std::string& text, std::int64_t max, std::int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && value >= 0 && value <= max;
}

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Up-time in seconds from the agent's hundredths; -1 (unknown) when the answer is no count.
std::int32_t UptimeSeconds(const std::string& ticks) {
  std::int64_t v = 0;
  return Count(ticks, kInt32Max * 100 + 99, v) ? static_cast<std::int32_t>(v / 100) : -1;
}

// The interface count; -1 (unknown) when the answer is no count.
std::int32_t InterfaceCount(const std::string& text) {
  std::int64_t v = 0;
  return Count(text, kInt32Max, v) ? static_cast<std::int32_t>(v) : -1;
}

// The WMI account stored for an address was learned on the machine that held it then; once
// another machine answers there, the account must not reach it, not even in this scan.
void ForgetWmiAccount(TScanHostRes& res) {
  res.WmiAccName.clear();
  res.WmiAccPswd.clear();
}

// Two hardware addresses of different machines; an unknown (all-zero) one matches any.
bool OtherHardware(const platform::TMacAddress& a, const platform::TMacAddress& b) {
  static const platform::TMacAddress kNone{};
  return a != kNone && b != kNone && a != b;
}

std::string OsName(const std::string& descr) {
  return WideToAnsi(OsNameFromSysDescr(AnsiToWide(descr)));
}

// Tries the accounts until one answers, then reads the system group and classifies the host.
void ProbeSnmp(const TScanLANParams& lan, std::uint32_t ip, TScanHostRes& res, THostProbes& probes,
               THostScanOwner& owner) {
  const std::vector<TSnmpAccRec> order = SnmpTrialOrder(
      res.SnmpAcc, owner.GetLastAcceptedSNMP(), owner.PreparedSnmpAccounts(), lan.snmpAccID);
  bool answered = false;
  for (const TSnmpAccRec& acc : order) {
    if (owner.ScanAborted()) return;
    try {
      auto get = [&](const std::string& oid, std::string& value) {
        return probes.SnmpGet(ip, lan.snmpPort, lan.ifTimeout, acc, oid, value);
      };
      std::string value;
      if (!get("1.3.6.1.2.1.1.3.0", value)) continue;
      answered = true;
      res.SnmpAcc = acc;
      owner.SetLastAcceptedSNMP(acc);
      res.Uptime = UptimeSeconds(value);
      std::string interfaces;
      res.NetInterfaces = get("1.3.6.1.2.1.2.1.0", interfaces) ? InterfaceCount(interfaces) : -1;
      if (res.hostdescr.empty() && !get("1.3.6.1.2.1.1.1.0", res.hostdescr)) res.hostdescr.clear();
      if (res.contact.empty() && !get("1.3.6.1.2.1.1.4.0", res.contact)) res.contact.clear();
      if (res.location.empty() && !get("1.3.6.1.2.1.1.6.0", res.location)) res.location.clear();
      Cut(res.hostdescr);
      Cut(res.contact);
      Cut(res.location);
      if (res.OS.empty() && !res.hostdescr.empty()) res.OS = OsName(res.hostdescr);
      res.Roles |=
          static_cast<std::int32_t>(ClassifyHost(res.hostdescr, res.OS, res.NetInterfaces, get));
      break;
    } catch (const std::exception&) {
      if (answered) break;
    }
  }
  if (answered) {
    res.Roles |= kRoleSnmp;
    res.SnmpFails = 0;
  } else {
    ++res.SnmpFails;
    res.Roles &= ~kRoleSnmp;
    res.SnmpAcc.SnmpVer = 99;
    res.SnmpAcc.Community.clear();
  }
}

}  // namespace

std::int32_t PortRole(std::uint16_t port) {
  switch (port) {
    case 80:
    case 443:
      return static_cast<std::int32_t>(kRoleWeb);
    case 25:
    case 110:
    case 143:
    case 465:
    case 993:
    case 995:
      return static_cast<std::int32_t>(kRoleMail);
    default:
      return 0;
  }
}

bool ScanOneHost(const TScanLANParams& lan, std::uint32_t ip, std::uint32_t localIP,
                 TScanHostRes& res, double now, THostProbes& probes, THostScanOwner& owner) {
  res.agent = lan.agent;
  res.ip = ip;
  res.hostOk = false;

  // A lookup that fails or gives nothing says nothing about the host (the resolver may be down
  // for a moment): the stored name and what was learned under it stay. A name, or the resolver's
  // reverse-zone form that says the address has none, is an answer and may be a change.
  std::string name;
  if (probes.ReverseName(ip, name) && !name.empty()) {
    if (name.rfind(ReverseZonePrefix(ip), 0) == 0) name.clear();
    Cut(name);
    if (name != res.hostname) {
      res.ClearNames();
      ForgetWmiAccount(res);
      res.hostname = name;
    }
  } else {
    name.clear();
  }
  if (owner.ScanAborted()) return false;

  std::string adSystem;
  if (!name.empty()) {
    res.ADinfo = owner.GetHostInfoAD(name, adSystem);
  } else if (!lan.ifPing && !lan.ifTCP) {
    return true;
  }
  if (owner.ScanAborted()) return false;

  if (lan.ifPing && (res.PingTime == -1 || now - res.tUpdatedPing > kFiveMinutes)) {
    const auto start = std::chrono::steady_clock::now();
    res.PingTime = -1;
    for (int i = 0; i < 2 && !owner.ScanAborted(); ++i) {
      if (!probes.Echo(ip, lan.ifTimeout)) continue;
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      auto rounded = static_cast<std::int32_t>(std::lround(ms));
      if (rounded < 0) rounded = 100;
      if (rounded == 0) rounded = 1;
      res.PingTime = rounded;
      break;
    }
  }
  if (owner.ScanAborted()) return false;

  bool present = (lan.ifPing && res.PingTime >= 1) || (lan.ifName && !name.empty());
  if (!present && lan.ifTCP) {
    const auto port = static_cast<std::uint16_t>(lan.ifPort);
    present = probes.TcpOpen(ip, port, lan.ifTimeout);
    if (present) res.Roles |= PortRole(port);
  }
  if (!present) return !owner.ScanAborted();

  res.Replied = now;
  res.hostOk = true;

  platform::TMacAddress mac{};
  if (probes.Mac(ip, mac, lan.ifTimeout)) {
    if (OtherHardware(res.MAC_addr, mac)) ForgetWmiAccount(res);
    res.MAC_addr = mac;
  }
  if (owner.ScanAborted()) return false;

  if (lan.checkSNMP && (now - res.tUpdatedSNMP > kTenMinutes || res.SnmpAcc.Community.empty() ||
                        res.NetInterfaces == 0)) {
    ProbeSnmp(lan, ip, res, probes, owner);
    if (owner.ScanAborted()) return false;
  }

  if (res.hostdescr.empty() && !adSystem.empty()) {
    res.hostdescr = adSystem;
    if (res.OS.empty()) res.OS = OsName(res.hostdescr);
  }

  if (lan.checkTCP) {
    res.TCPcount = 0;
    TPortListReader ports(lan.inPortList);
    std::uint16_t port = 0;
    while (res.TCPcount < 16 && ports.Next(port)) {
      if (owner.ScanAborted()) return false;
      if (!probes.TcpOpen(ip, port, lan.ifTimeout)) continue;
      res.TCPports[static_cast<std::size_t>(res.TCPcount++)] = port;
      res.Roles |= PortRole(port);
    }
  }

  const bool rpcDue = lan.checkRPC && now - res.tUpdatedRPC > kTenMinutes;
  const bool wmiDue = lan.checkWMI && now - res.tUpdatedWMI > kTenMinutes;
  if (rpcDue || wmiDue) {
    if (owner.ScanAborted()) return false;
    if (!probes.TcpOpen(ip, 135, lan.ifTimeout)) {
      res.Roles &= ~(kRoleRpc | kRoleWmi);
    } else {
      if (lan.checkRPC) {
        if (probes.RpcAccess(ip)) {
          res.Roles |= kRoleRpc;
        } else {
          res.Roles &= ~kRoleRpc;
        }
      }
      if (lan.checkWMI) {
        // Credentials are offered only to the host they were learned on, never to this
        // machine itself.
        const bool withAccount = !res.WmiAccName.empty() && (ip >> 24) != 127 && ip != localIP;
        if (probes.WmiAccess(ip, withAccount ? res.WmiAccName : std::string(),
                             withAccount ? res.WmiAccPswd : std::string())) {
          res.Roles |= kRoleWmi;
        } else {
          res.Roles &= ~kRoleWmi;
        }
      }
    }
  }
  return !owner.ScanAborted();
}

// ---------------------------------------------------------------------------------------------
// The system's probes

bool THostProbes::ReverseName(std::uint32_t ip, std::string& name) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(ip);
  return platform::GetResolver()->GetNameInfo(reinterpret_cast<const sockaddr*>(&addr),
                                              sizeof(addr), NI_NAMEREQD, name) == 0 &&
         !name.empty();
}

bool THostProbes::Echo(std::uint32_t ip, int timeoutMs) {
  try {
    return IcmpEcho4(htonl(ip), 255, 32, timeoutMs, 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool THostProbes::TcpOpen(std::uint32_t ip, std::uint16_t port, int timeoutMs) {
  std::string error;
  return TcpPortCheck(HostIPToStr(ip), port, timeoutMs, error, kFamilyIPv4) == 1;
}

bool THostProbes::Mac(std::uint32_t ip, platform::TMacAddress& mac, int waitMs) {
  return platform::NeighbourMac(ip, mac, waitMs);
}

bool THostProbes::SnmpGet(std::uint32_t ip, std::int32_t port, int timeoutMs,
                          const TSnmpAccRec& acc, const std::string& oid, std::string& value) {
  TSnmpToolRec rec;
  rec.Host = HostIPToStr(ip);
  rec.Port = static_cast<std::uint16_t>(port);
  rec.Timeout = timeoutMs;
  rec.Retries = 1;
  rec.SnmpVer = acc.SnmpVer >= 2 ? 3 : acc.SnmpVer;
  rec.Community = acc.Community;
  rec.AuthType = acc.AuthType;
  rec.AuthPswd = acc.AuthPswd;
  rec.PrivType = acc.PrivType;
  rec.PrivPswd = acc.PrivPswd;
  rec.context = acc.context;
  rec.AuthHash = acc.AuthHash;
  rec.PrivHash = acc.PrivHash;
  std::u16string error;
  return rec.GetValue(oid, value, error);
}

bool THostProbes::RpcAccess(std::uint32_t ip) {
  bool reached = false;
  const std::uint32_t rc = InterrogateService(HostIPToStr(ip), "winmgmt", reached);
  return rc == 0 || reached || rc == 5;
}

bool THostProbes::WmiAccess(std::uint32_t ip, const std::string& user, const std::string& pswd) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::int32_t cols = 0;
  std::int32_t rows = 0;
  std::string error;
  if (ExecWmiQuery(HostIPToStr(ip), "root\\cimv2", user, pswd,
                   "select Caption, CSDVersion, Description, Status from Win32_OperatingSystem",
                   names, values, 1252, cols, rows, error)) {
    return true;
  }
  return error.find("80041003") != std::string::npos ||
         error.find("80070005") != std::string::npos ||
         error.find("Access is denied") != std::string::npos;
}

}  // namespace orvik
