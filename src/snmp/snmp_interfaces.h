// Interface list and interface states of a device over SNMP (MIB-II ifTable, with ifXTable
// where the device has it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

// The most interfaces read from one device, whatever its ifNumber says (a larger count reads
// as fewer interfaces than announced: the "wrong IfNumber" warning).
inline constexpr int64_t kMaxSnmpInterfaces = 65536;

// RFC 2863 status values as words ("1" "UP", "2" "DOWN", ...); other texts unchanged.
std::string IfStatusText(const std::string& value);

// An interface speed as text: Mbit/s with ifXTable (highSpeed), else bit/s. Raises ESnmpError
// ("Interface speed: invalid number ...") for a negative or non-numeric value.
std::u16string IfSpeedText(const std::u16string& value, bool highSpeed);

// How a device encodes its texts, from its sysDescr: 1 OEM-suspect, 0 ANSI, 2 UTF-8.
int SysDescrTextMode(const std::string& sysDescr);
// A device text in the agent's ANSI code page according to the device's text mode.
std::string RecodeSnmpText(const std::string& text, int mode);

// Fills list (cleared first) with: sysDescr or the "wrong IfNumber" warning line, "1"/"0" for
// ifXTable, the interface count k, then k indexes, k descriptions, k speed texts, k operational
// and k administrative status texts. The unused argument is accepted for the callers' sake.
bool SnmpInterfaceList(const TSnmpToolRec& rec, std::vector<std::u16string>& list,
                       std::u16string& errorText, int32_t unused = 0);

// Administrative and operational status of the LF-separated interface indexes, one character
// per index. True exactly when no error text was left.
bool SnmpInterfaceStatus(const TSnmpToolRec& rec, const std::string& indexes,
                         std::string& adminStates, std::string& operStates,
                         std::u16string& errorText);

// Every interface but the comma-separated excluded indexes, with its description (LF-separated
// texts), and then their states through SnmpInterfaceStatus.
bool SnmpInterfaceByName(const TSnmpToolRec& rec, const std::string& excluded, std::string& indexes,
                         std::string& descriptions, std::string& adminStates,
                         std::string& operStates, std::u16string& errorText);

}  // namespace orvik
