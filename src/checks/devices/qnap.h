// Health, temperature and fan checks of QNAP storage servers over SNMP ("TEST-QNAP").
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// The fan status column. The vendor's table sits beside the power supply table
// (...1.1.1.1.3.2.1.4); its fans are its sibling entry 2.
inline const std::string kQnapFanStatusColumn = "1.3.6.1.4.1.24681.1.4.1.1.1.1.2.2.1.4";

// "Warning", "Not ready", "Error" for the pool states "-1" to "-3", else "Unknown".
std::string QnapStateText(const std::string& value);
// The number part of a processor use value ("12.5 %" gives "12").
std::string QnapLoadWord(const std::string& value);
// A temperature or speed value's first word as an integer ("45 C/113 F" gives 45), or fallback.
int64_t QnapUnitNumber(const std::string& value, int64_t fallback);

bool QnapHealth(const TSnmpToolRec& rec, int volumeOption, int64_t& ms, std::string& text,
                std::string& errorText);
bool QnapCpuTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText);
bool QnapSystemTemp(const TSnmpToolRec& rec, int32_t& temperature, std::string& errorText);
bool QnapDiskTemps(const TSnmpToolRec& rec, int32_t bulkSize, int32_t& highest,
                   std::string& diskName, std::string& errorText);
bool QnapFans(const TSnmpToolRec& rec, int32_t& lowest, int32_t& highest, std::string& slowName,
              std::string& fastName, std::string& spare, std::string& errorText);

void HandleQNAP(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
