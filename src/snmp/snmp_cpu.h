// Processor load of a device over SNMP.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool.h"

namespace orvik {

// Processor count, average and highest load in percent. Kinds 4, 5 and 10 read the
// HOST-RESOURCES processor table, 6 a Cisco device, 7 a Juniper device, 13 a SonicWall; any
// other kind returns false with an empty error text.
bool SnmpCpuLoad(const TSnmpToolRec& rec, int32_t deviceKind, int32_t& count, int32_t& average,
                 int32_t& maximum, std::u16string& errorText);

// The 1-, 5- and 15-minute load averages (hundredths) of a UCD-SNMP agent and its processor
// count (0 when the processor table cannot be read).
bool UcdLoadAverage(const TSnmpToolRec& rec, int32_t& count, int32_t& load1, int32_t& load5,
                    int32_t& load15, std::u16string& errorText);

// A Cisco device's 5-second, 1-minute and 5-minute CPU load on a request object the caller
// has created; outputs whose objects cannot be read stay untouched.
bool CiscoCpuLoad(TSNMPSend& snmp, int32_t& load5s, int32_t& load1m, int32_t& load5m,
                  std::u16string& errorText);

}  // namespace orvik
