// Health, temperature and disk load checks of Synology storage servers over SNMP ("TEST-SYN").
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

std::string SynologyDiskStateText(int64_t state);
std::string SynologyRaidStateText(int64_t state);
// Repairing, migrating and canceling, by the value's low 8 bits.
bool SynologyTransitional(int64_t state);

bool SynologyHealth(const TSnmpToolRec& rec, bool upgrade, bool transitional, std::string& text,
                    std::string& errorText);
bool SynologySystemTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText);
bool SynologyDiskValues(bool temperature, const TSnmpToolRec& rec, int32_t bulkSize,
                        int32_t& highest, std::string& diskName, std::string& errorText);
bool SynologyDiskTemps(const TSnmpToolRec& rec, int32_t bulkSize, int32_t& highest,
                       std::string& diskName, std::string& errorText);
bool SynologyDiskLoad(const TSnmpToolRec& rec, int32_t bulkSize, int metric, int32_t& highest,
                      std::string& diskName, std::string& errorText);

void HandleSYN(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
