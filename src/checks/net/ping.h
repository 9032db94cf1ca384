// "TEST-Ping": a series of ICMP echoes with stop rules and statistics. The same series runs with
// RMCP presence pings for "TEST-ipmiPing" once the device subsystem installs its ping.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// One probe: true when answered. The series measures the round trip around it.
using TPingProbe = std::function<bool(const sockaddr_storage& address)>;

// The RMCP presence ping (address with its port, time-out in ms) → 1 when the controller
// answered. Installed by the device subsystem; without it every RMCP probe is lost.
using TRmcpPing = std::function<int(const sockaddr_storage& address, int timeoutMs)>;
void SetRmcpPingHost(TRmcpPing ping);

struct TPingIpmiRec {
  bool IpmiMode = false;
  std::string mode;  // "2" stop after the first answer, "3" after the first loss
  std::string host;
  int32_t TimeOut = 1000;
  int32_t Retries = 4;
  int32_t PingDelay = 90;
  int32_t Port = 623;
  int32_t Size = 32;
  uint8_t Flags = 0;
  // Replaces the ICMP or RMCP probe (tests).
  TPingProbe Probe;

  // False with "301\nunknown host" for an empty or unresolvable host; otherwise true with the
  // "200" reply of the series' statistics.
  bool RunPing(std::string& reply, int& answered);
};

// The reply lines of a series: 200, sent, answered, smallest, largest, average, deviation.
std::string PingStatistics(int sent, const std::vector<int>& answeredMs, int timeoutMs);

void HandlePing(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleIpmiPing(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
