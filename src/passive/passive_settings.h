// The passive agent's settings: its section names and its own keys (the address filter of the
// listener and the remote-management permissions), the allowed-address text the listener looks
// callers up in, and the passive forms of the "GetInfo", "GetSettings" and "SetSettings" replies.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace orvik {

// "Basic", "Logging", "EnabledTests", "EnabledActions", the "IncomeFilter" and "RemoteManagment"
// keys, and the service names "OrvikService" / "Zt Orvik". Install it with SetSettingsLayout.
const TSettingsLayout& PassiveSettingsLayout();

// The addresses of the active filter lines (mark "1" at the line's position), each trimmed and
// followed by CR LF; a mark beyond the last line gives an empty entry.
std::string BuildAllowedAddrText(const std::string& marks, const std::string& list);

// The entries of a filter list (lines, trimmed) that no caller's address can ever equal: those
// holding a comma, a blank, a tab, a slash or an asterisk (lists, masks and wildcards).
std::vector<std::string> UnmatchableFilterEntries(const std::string& list);

// True when the caller's dotted address is one whole line of the allowed-address text.
bool AddressAllowed(const std::string& allowedAddrText, const std::string& peerAddress);

// The 93 test names of the passive agent's "GetInfo" (the active agent's list without the trap
// test).
const std::vector<std::string>& PassiveInfoTestNames();

std::string PassiveGetInfoReply(const std::string& params);
std::string PassiveGetSettingsReply(const std::string& params);
// Applies "key=value" lines, rebuilds the allowed-address text, saves the settings and announces
// the change to the configuration program (code 260). Raises when the settings file cannot be
// written (after the change has been published, before the announcement).
std::string PassiveSetSettingsRequest(const std::string& params);

}  // namespace orvik
