// Processor, memory and volume readers of the SNMP device families, for the processor, disk
// space and memory tests of other handlers.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool.h"

namespace orvik {

// Juniper: highest load of the operating table (or, with processingUnits, of the SRX service
// processing units), 101 read as 100.
bool JuniperCpuLoad(const TSnmpToolRec& rec, bool processingUnits, int32_t& load,
                    std::u16string& errorText);
// Juniper memory use as total 100 and free 100 - highest use; mode 0 buffer, 1 heap, 2 the
// processing units.
bool JuniperMemory(const TSnmpToolRec& rec, int mode, int64_t& total, int64_t& free,
                   std::u16string& errorText);

// NetApp processor busy percentage.
bool NetAppCpuLoad(const TSnmpToolRec& rec, int32_t& load, std::u16string& errorText);
// The NetApp volume with the least available space (KB, or free percent x 1000 with percent),
// among all volumes, all snapshot areas and/or the named volumes ("vol*" for a prefix).
bool NetAppVolumeSpace(const TSnmpToolRec& rec, bool allVolumes, bool allSnapshots,
                       bool namedVolumes, const std::string& names, bool percent,
                       std::string& volume, int64_t& value, int64_t& freePercent,
                       int64_t& available, std::u16string& errorText, int32_t bulkSize);

// QNAP processor use (the integer part of "12.5 %").
bool QnapCpuLoad(const TSnmpToolRec& rec, int32_t& load, std::u16string& errorText);
// QNAP total and free memory in bytes.
bool QnapMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free, std::u16string& errorText);

// BIG-IP processor use by index 0-3.
bool BigIpCpuLoad(const TSnmpToolRec& rec, int index, int32_t& load, std::u16string& errorText);
// BIG-IP memory in bytes by metric 0-3.
bool BigIpMemory(const TSnmpToolRec& rec, int metric, int64_t& total, int64_t& free,
                 std::u16string& errorText);

// NetScaler processor use, or with chip the N3 chip's.
bool NetscalerCpuLoad(const TSnmpToolRec& rec, bool chip, int32_t& load,
                      std::u16string& errorText);
// NetScaler total and free memory in bytes.
bool NetscalerMemory(const TSnmpToolRec& rec, int64_t& total, int64_t& free,
                     std::u16string& errorText);

}  // namespace orvik
