// The information and settings replies: "GetInfo" (identity, state, offered and enabled tests
// and actions), "GetSettings" (the same plus logging, password and link settings) and
// "SetSettings" (change any of these, then save the settings file).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// The 94 test names and the 15 action names in the order "GetInfo" lists them.
const std::vector<std::string>& InfoTestNames();
const std::vector<std::string>& InfoActionNames();

// The parameter lines are ignored.
std::string GetInfoReply(const std::string& params);
std::string GetSettingsReply(const std::string& params);
// Applies "key=value" lines, saves the settings (also after errors) and announces the change
// to the configuration program. Raises when the settings file cannot be written.
std::string SetSettingsRequest(const std::string& params);

// Announces a change to the configuration program (window message code 260). Installed by the
// window-message layer; without one nothing is sent.
void SetSettingsChangedNotifier(std::function<void(int code)> notify);

// The running system's name as "GetInfo" reports it.
std::string RunningOSName();

}  // namespace orvik
