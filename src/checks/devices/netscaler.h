// Temperature and statistics checks of NetScaler application delivery controllers over SNMP
// ("TEST-NScaler").
#pragma once

#include <cstdint>
#include <string>

#include "checks/devices/bigip.h"
#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// The most value identifiers sent in one GetRequest of the temperature check: a whole
// 256-row counter table in one request is more than an agent answers (tooBig).
inline constexpr size_t kNetscalerBindingsPerRequest = 48;

// The temperature kinds a health counter name stands for: bit 0 internal, 1 CPU, 2 auxiliary.
int NetscalerTempKinds(const std::string& counterName);

bool NetscalerTemperature(const TSnmpToolRec& rec, bool internal, bool cpu, bool aux,
                          int32_t& internalTemp, int32_t& cpuTemp, int32_t& auxTemp,
                          std::string& errorText);
bool NetscalerStatMetric(const TSnmpToolRec& rec, int metric, TStatSample& sample,
                         std::string& errorText);

void HandleNScaler(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
