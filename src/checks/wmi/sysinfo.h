// The host-information replies for the server's editors: "getsysinfo1" (system and uptime,
// interfaces, TCP connections, software, memory, storage, processor load and top processes,
// over SNMP or the management layer) and "getsysinfo2" (services, installed software and disk
// S.M.A.R.T. data). Both are built from the request's parameter lines (those after the command).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

// Reads the SNMP block at the start of text (6 lines, 13 from version code 2 on) into rec and
// removes those lines. A decimal line that is not a number raises EOrvikError.
void ParseSnmpFields(std::string& text, TSnmpToolRec& rec);

// Whether a (total, part) pair of memory figures is usable: the part may not exceed the total,
// except by less than 3 %, which is taken as the total.
bool UsageIsSane(int64_t total, int64_t& second);

std::string HostInfoReply(const std::string& params);
std::string HostInfoReply2(const std::string& params);

// The service manager as "getsysinfo2" reaches it. The host tests install the real one; until
// then the list answers the code of "Operation not supported".
struct TServiceInventory {
  std::function<bool()> LoadApi;
  // Opens a network connection to the machine under the account; the code is not looked at.
  std::function<uint32_t(const std::string& host, const std::string& user,
                         const std::string& password)>
      Connect;
  // Every driver and service of the machine, one line each; 0 or the system's error code.
  std::function<uint32_t(const std::string& host, std::vector<std::string>& lines)> Enumerate;
};
void SetServiceInventory(TServiceInventory inventory);

}  // namespace orvik
