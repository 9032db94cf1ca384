// Environment, temperature, fan and voltage checks of Cisco devices over SNMP ("TEST_CISCO").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

struct TCiscoTempEntry {
  std::string name;
  int32_t temp = 0;
  int32_t limit_hi = 0;
  int32_t limit_lo = 0;
  uint8_t status = 0;
};
using TCiscoTempArray = std::vector<TCiscoTempEntry>;

std::string CiscoEnvStateText(int64_t state);
std::string CiscoFaultSeverityText(int64_t severity);

// Pairs the rows of a walked table: the description rows from the first line with the rows of
// each further column (prefix + row index), in order; a row whose cell is missing in a column
// is skipped while the rest still pair. Fills values[row][column]; -1 for a cell not a number.
bool CiscoPairColumns(const std::vector<std::string>& lines, const std::string& descrColumn,
                      const std::vector<std::string>& prefixes,
                      std::vector<std::string>& names,
                      std::vector<std::vector<int64_t>>& values);

bool CiscoHealth(const TSnmpToolRec& rec, bool environment, bool ucs, int64_t minSeverity,
                 std::string& text, std::string& errorText);
bool CiscoTemperatureStatus(const TSnmpToolRec& rec, TCiscoTempArray& list,
                            std::string& errorText);
bool CiscoVoltageStatus(const TSnmpToolRec& rec, TCiscoTempArray& list, std::string& errorText);
bool CiscoFanStatus(const TSnmpToolRec& rec, std::string& text, std::string& errorText);
std::string FormatCiscoSensors(const TCiscoTempArray& list);

void HandleCisco(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
