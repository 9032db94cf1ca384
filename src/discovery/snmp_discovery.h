// SNMP for network discovery: which accounts a scan tries on a host, in which order, and how a
// host's system description sorts it into a class (UPS, printer, camera, network device).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "snmp/snmp_accounts.h"

namespace orvik {

// Class bits a scan derives from a host's SNMP description.
inline constexpr std::uint32_t kClassNetDevice = 0x40000;
inline constexpr std::uint32_t kClassPrinter = 0x20000;
inline constexpr std::uint32_t kClassCamera = 0x80000;
inline constexpr std::uint32_t kClassUps = 0x100000;

// Longest text field a host record carries in the discovery stream.
inline constexpr std::size_t kMaxHostField = 65535;

// The accounts a scan of a LAN tries after a host's own one. A LAN with its own account
// (lanAccID not -1) gets that account alone (nothing when the list lacks it). Otherwise every
// account, versions 2c and 3 first, then version 1, each group in list order; and when the
// account that answered last is a version-1 one while newer ones are prepared, its community is
// emptied so that it is not tried ahead of them.
std::vector<TSnmpAccRec> PrepareSnmpAccounts(TSnmpAccList& list, std::int32_t lanAccID,
                                             TSnmpAccRec& lastAccepted);

// The accounts to try on one host, in order: its own, the last one that answered anywhere, then
// the prepared ones; accounts with an empty community are left out. A LAN with its own account
// takes only accounts of that identifier, so a community of another LAN never reaches its hosts.
std::vector<TSnmpAccRec> SnmpTrialOrder(const TSnmpAccRec& hostAcc, const TSnmpAccRec& lastAccepted,
                                        const std::vector<TSnmpAccRec>& prepared,
                                        std::int32_t lanAccID);

// One SNMP get on the host being classified: true with the value when the host answered.
using TSnmpGetOne = std::function<bool(const std::string& oid, std::string& value)>;

// The class bit of a host from its description (hostdescr, which may gain "|UPS " and the model
// of a UPS that the get asks for) and OS; 0 for no class. More than 7 interfaces without another
// class make a network device.
std::uint32_t ClassifyHost(std::string& hostdescr, const std::string& os,
                           std::int32_t netInterfaces, const TSnmpGetOne& get);

}  // namespace orvik
