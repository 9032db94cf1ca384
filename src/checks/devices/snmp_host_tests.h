// The SNMP tests of hosts and network devices: raw values and prepared datagrams
// ("TEST-SNMP3"), processes, processor load and disk space, interface traffic and states,
// table columns and DHCP scopes.
#pragma once

#include <string>

#include "core/handlers.h"

namespace orvik {

// The largest answer "TEST-SNMP3" waits for and returns.
inline constexpr int kSnmp3MaxAnswer = 8192;

void HandleSNMP3(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleProcSNMP(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleCPUs(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleDiskSpaceS(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleTraffic(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleNIS(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleSNMPTable(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleDhcpPool(std::string& reply, const std::string& params, TTestHostRec& host);

// Joins these tests to the handler tables.
void RegisterSnmpTestHandlers();

}  // namespace orvik
