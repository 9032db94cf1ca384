// Memory figures of Cisco and SonicWall devices and address pools of a DHCP server over SNMP.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool.h"

namespace orvik {

// Processor and I/O memory pool totals and free bytes on the caller's request object. True
// when the processor pool's free bytes were read; I/O figures are -1 when that pool is absent.
// errorText holds the error of the last failed read, also on success.
bool CiscoMemoryPool(TSNMPSend& snmp, int64_t& processorTotal, int64_t& processorFree,
                     int64_t& ioTotal, int64_t& ioFree, std::u16string& errorText);

// One Cisco pool for the memory test: mode 0 processor, 1 I/O.
bool CiscoMemory(const TSnmpToolRec& rec, uint8_t mode, int64_t& total, int64_t& free,
                 std::u16string& errorText);

// A SonicWall's memory use as total 100 and free 100 - utilisation.
bool SonicWallMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free,
                     std::u16string& errorText);

// Addresses in use and free in one scope, or (empty scope) in the scope with the smallest
// share of free addresses.
bool DhcpPoolStats(const TSnmpToolRec& rec, const std::string& scope, std::string& scopeFound,
                   int32_t& inUse, int32_t& free, std::u16string& errorText, int32_t bulkSize);

}  // namespace orvik
