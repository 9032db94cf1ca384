// Health, enclosure temperature and disk checks of NetApp storage systems over SNMP
// ("TEST-NETAPP").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// Overall status, failed fans, failed power supplies, NVRAM battery state and the three
// file-system values, in the reply's order.
using TNetAppHealthRec = std::array<int32_t, 7>;
using TNetAppDiskCounters = std::array<int32_t, 10>;

std::string NetAppBatteryStateText(int64_t state);

// One item of an enclosure's temperature list ("24C (75F) ambient"): its first word without a
// final C or F as an integer, -255 for "<N/A>". Raises EDeviceError "invalid temp (word)".
int32_t NetAppTempItem(const std::string& item, bool& ambient);

bool NetAppHealth(const TSnmpToolRec& rec, TNetAppHealthRec& values, std::string& text,
                  std::string& errorText);
bool NetAppEnclosureTemps(const TSnmpToolRec& rec, int32_t& ambient, int32_t& ambientLimit,
                          int32_t& nearest, int32_t& nearestLimit, std::string& errorText);
bool NetAppRaidStatus(const TSnmpToolRec& rec, TNetAppDiskCounters& counters,
                      std::string& diskText, std::string& errorText);

void HandleNetApp(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
