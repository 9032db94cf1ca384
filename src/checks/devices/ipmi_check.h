// "TEST-ipmi": the chassis status of a server's management controller (mode 0), its analog
// sensors of one type against their thresholds (mode 1), and set state bits of its discrete
// sensors of one type (mode 2). Also joins the RMCP presence ping to "TEST-ipmiPing".
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// The settings of one IPMI test.
struct TIPMIHostRec {
  std::string Host, User, Pswd;
  uint16_t Port = 623;
  int32_t Timeout = 5000;
  int32_t Retries = 1;
  uint8_t Privileges = 2, AuthMode = 0, IntegrMode = 0, EncrMode = 0;
  std::string SdrFile;
};

// Test states written by the sensor tests.
inline constexpr uint8_t kIpmiUnknown = 3, kIpmiOk = 7, kIpmiBad = 8, kIpmiWarning = 14;

void IpmiAnalogSensorTest(const TIPMIHostRec& rec, uint8_t sensorType, const std::string& filter,
                          bool warnings, bool highest, uint8_t& status, std::string& text);
void IpmiDiscreteSensorTest(const TIPMIHostRec& rec, uint8_t sensorType, const std::string& filter,
                            uint32_t mask, uint8_t& status, std::string& text);

void HandleIpmi(std::string& reply, const std::string& params, TTestHostRec& host);

// Registers "TEST-ipmi" and "TEST-ipmiPing" with the RMCP presence ping.
void RegisterIpmiHandlers();

}  // namespace orvik
