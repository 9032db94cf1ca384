// Matching of a decoded trap against one trap sub-filter: header fields (generic type,
// community, agent address, specific number, enterprise), then either a condition on the value
// of one or more variable bindings or a condition expression over the bindings' values.
#pragma once

#include <cstdint>
#include <string>

#include "common/server_vocabulary.h"
#include "snmp/snmp_trap.h"

namespace orvik {

// Condition states (THostStatus numbers).
inline constexpr int kTrapCondMet = 8;      // hsBad
inline constexpr int kTrapCondNotMet = 7;   // hsOk
inline constexpr int kTrapCondUnknown = 3;  // hsUnknown

// Evaluates one binding's value with comparison mode 0-14. state: kTrapCondMet,
// kTrapCondNotMet or kTrapCondUnknown (bad numbers; text then holds the conversion error).
// text: the value, the computed change or the error message.
void CompareTrapValue(const std::string& value, int32_t valueType, int32_t mode,
                      const std::string& compareStr, int& state, std::string& text,
                      const std::string& lastValue, int64_t seconds);

// True when the dotted address lies in an address list that may hold ranges.
bool MatchAgentRange(const std::string& agentAddress, const std::string& agentList);

// True when the trap meets the filter. agentItem, specItem and entItem are the trap's agent
// address, specific number and enterprise, each with CR LF before and after. The value
// condition updates the filter's lastvalue, lasttime, mibtype and usedOID.
bool TrapMatchesFilter(const TTrapPDU& trap, const std::string& agentItem,
                       const std::string& specItem, const std::string& entItem, TTrapFilter& filter,
                       int& state, std::string& text);

}  // namespace orvik
