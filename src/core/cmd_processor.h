// The information and settings replies: "GetInfo" (identity, state, offered and enabled tests
// and actions), "GetSettings" (the same plus logging, password and link settings) and
// "SetSettings" (change any of these, then save the settings file).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/handlers.h"
#include "core/settings.h"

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
// Calls the installed notifier with the code; does nothing when none is installed.
void NotifySettingsChanged(int code);

// Pieces both agents' replies are built from (the passive agent offers another test list and
// its own settings keys).

// The "GetInfo" reply listing the given tests (with their enable flags in the same order). The
// "LastUpdateTime" line shows the status record's connect time with useRecordTime, else the
// stamp of date-time zero.
std::string InfoReplyText(const std::vector<std::string>& testNames, bool useRecordTime);
// The "LogOkConn", "LogBadConn", "OkLogFile", "BadLogFile" and "Password" lines of "GetSettings".
std::string SettingsLogLines(const TAgentSettings& s);
// Calls apply for every parameter line that ends with LF and holds "=": the key before the first
// "=", the value after it, both trimmed of blanks and control characters.
void ForEachSettingLine(
    const std::string& params,
    const std::function<void(const std::string& key, const std::string& value)>& apply);
// Applies one of the keys both agents take ("Comment", "Port", "Timeout", "Password", the
// logging keys and the test and action display names). A value that is not an integer for an
// integer key leaves the field and appends "Wrong parameter value: key=value" LF to errors.
// False when the key is none of these.
bool ApplySharedSetting(TAgentSettings& s, const std::string& key, const std::string& value,
                        std::string& errors);

// The running system's name as "GetInfo" reports it.
std::string RunningOSName();

}  // namespace orvik
