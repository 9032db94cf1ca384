// Health, temperature and statistics checks of F5 BIG-IP devices over SNMP ("TEST-BigIP").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// The failover state summary, the failover group's counterpart of the sync state summary
// (...14.1.4.0): the failover group is 14.3, its colour 14.3.3.0.
inline const std::string kBigIpFailoverSummary = "1.3.6.1.4.1.3375.2.1.14.3.4.0";

// "green", "yellow", "RED", "blue", "gray", "black" for the colour codes 0-5.
std::string BigIpColourText(int64_t code);

// One statistics sample: a clock in hundredths of a second since the engine's last boot and
// the metric's two values.
struct TStatSample {
  int64_t TimeBase = 0;
  int64_t A = 0;
  int64_t B = 0;
};

bool BigIpHealth(const TSnmpToolRec& rec, bool yellow, bool blue, bool gray, int64_t& ms,
                 std::string& text, std::string& errorText);
bool BigIpTemperatures(const TSnmpToolRec& rec, bool chassis, bool cpu, bool blade,
                       int32_t& chassisTemp, int32_t& cpuTemp, int32_t& bladeTemp,
                       std::string& errorText);
bool BigIpStatMetric(const TSnmpToolRec& rec, int metric, TStatSample& sample,
                     std::string& errorText);
bool BigIpFailoverState(const TSnmpToolRec& rec, std::string& text, std::string& errorText);

void HandleBigIP(std::string& reply, const std::string& params, TTestHostRec& host);

// The statistics reply shared with the NetScaler handler: "200", the wrap flag (2 when the
// time base went back below previous), the sample and, after a wrap, a second sample taken
// 3 seconds later by sample().
std::string StatisticsReply(int64_t previous, const std::function<bool(TStatSample&, std::string&)>& sample);

}  // namespace orvik
