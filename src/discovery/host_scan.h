// Probing of one LAN address by a host-scan thread: name, directory, ping, presence, hardware
// address, SNMP with the host's class, TCP ports, and Windows RPC and WMI access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery_data.h"
#include "platform/neighbours.h"

namespace orvik {

// The network probes of a host scan; tests replace them.
class THostProbes {
 public:
  virtual ~THostProbes() = default;
  // The reverse name of an address (host byte order); false when it has none.
  virtual bool ReverseName(std::uint32_t ip, std::string& name);
  // One ICMP echo; true when it was answered within timeoutMs.
  virtual bool Echo(std::uint32_t ip, int timeoutMs);
  // A TCP connection within timeoutMs.
  virtual bool TcpOpen(std::uint32_t ip, std::uint16_t port, int timeoutMs);
  virtual bool Mac(std::uint32_t ip, platform::TMacAddress& mac, int waitMs);
  // One SNMP get with an account; true with the value's text when the agent answered it.
  virtual bool SnmpGet(std::uint32_t ip, std::int32_t port, int timeoutMs, const TSnmpAccRec& acc,
                       const std::string& oid, std::string& value);
  // Whether the host's service manager lets us ask for a service (reached, or access denied).
  virtual bool RpcAccess(std::uint32_t ip);
  // Whether the host's management service answers a query (also when it refuses the account).
  virtual bool WmiAccess(std::uint32_t ip, const std::string& user, const std::string& pswd);
};

// What a host scan needs of its scheduler.
class THostScanOwner {
 public:
  virtual ~THostScanOwner() = default;
  // True once the scan is to end: the host being probed is dropped, not stored.
  virtual bool ScanAborted() = 0;
  virtual TSnmpAccRec GetLastAcceptedSNMP() = 0;
  virtual void SetLastAcceptedSNMP(const TSnmpAccRec& acc) = 0;
  // The accounts prepared for this LAN, their version-3 digests computed.
  virtual std::vector<TSnmpAccRec> PreparedSnmpAccounts() = 0;
  virtual bool GetHostInfoAD(const std::string& name, std::string& os) = 0;
};

// Role bits of an open TCP port: 80 and 443 web (0x1); the mail ports 0x40.
std::int32_t PortRole(std::uint16_t port);

// Probes the address res.ip of a LAN into res, which holds the stored record (or an empty one).
// now is the date-time of the scan. False when the scan was aborted meanwhile.
bool ScanOneHost(const TScanLANParams& lan, std::uint32_t ip, std::uint32_t localIP,
                 TScanHostRes& res, double now, THostProbes& probes, THostScanOwner& owner);

}  // namespace orvik
