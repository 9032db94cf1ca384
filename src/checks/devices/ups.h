// Health and metric checks of uninterruptible power supplies over SNMP ("TEST_UPS"): the
// standard UPS-MIB with the objects of APC, CyberPower, HP or Eaton units.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// The description of an alarm identifier of the UPS-MIB or of Eaton's alarm table, or
// "Error ID: " and the identifier.
std::string UpsAlarmText(const std::string& id);

// Vendor 0 UPS-MIB only, 1 APC, 2 CyberPower, 3 HP, 4 Eaton.
bool UpsHealth(const TSnmpToolRec& rec, int vendor, int32_t& secondsOnBattery,
               int32_t& batteryStatus, std::string& text, std::string& errorText);
// Metric 1 load, 2 charge, 3 input voltage (lowest and highest), 4 output voltage,
// 5 temperature, 6 remaining minutes and seconds on battery.
bool UpsMetric(const TSnmpToolRec& rec, int vendor, int metric, int32_t& first, int32_t& second,
               std::string& errorText);

void HandleUPS(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
