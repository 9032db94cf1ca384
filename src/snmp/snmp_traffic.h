// Interface counters and traffic data of a device over SNMP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

using TInt64Array = std::vector<int64_t>;

// One counter kind of one interface (index >= 0) or summed over all interfaces (index -1),
// and sysUpTime in hundredths of a second. Kinds: 0 in + out octets, 1 in octets, 2 out
// octets (64-bit columns on v2c/v3 devices that have them), 3 in discards + unknown protocols,
// 4 in errors, 5 out discards, 6 out errors, 7 output queue length.
bool InterfaceCounters(const TSnmpToolRec& rec, uint8_t kind, int32_t index, int64_t& total,
                       int64_t& uptime, std::u16string& errorText);

// sysUpTime and the 64-bit in and out octet counters of count interfaces (v2c or v3 only).
// A count of 0 reads only the uptime and returns false with an empty error text; a negative
// count takes every row. The unused argument is accepted for the callers' sake.
bool snmpGetTrafficData(const TSnmpToolRec& rec, int32_t count, int64_t& uptime,
                        TInt64Array& inOctets, TInt64Array& outOctets, std::u16string& errorText,
                        int32_t unused = 0);

}  // namespace orvik
