// Health, temperature and fan checks of Juniper devices over SNMP ("TEST_JUNIPER").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/handlers.h"
#include "snmp/snmp_tool.h"

namespace orvik {

// "running", "standby", ... for component states 1-7, else "state(n)".
std::string JuniperStateText(int64_t state);

// Walks two columns of one table and pairs their rows by position.
bool JuniperJoinTables(const TSnmpToolRec& rec, const std::string& firstOid,
                       const std::string& secondOid, const std::string& dataName,
                       std::vector<std::string>& first, std::vector<std::string>& second,
                       std::string& errorText);

bool JuniperHealth(const TSnmpToolRec& rec, std::string& text, std::string& errorText);
bool JuniperTemperatures(const TSnmpToolRec& rec, const std::string& filter, int32_t& highest,
                         std::string& description, std::string& errorText);
bool JuniperFans(const TSnmpToolRec& rec, int32_t& fans, int32_t& fullSpeed, int32_t& otherState,
                 std::string& text, std::string& errorText);

void HandleJuniper(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
