// The program folder, the success and failure logs, and the name of the message through which an
// agent and the configuration program in the same folder find each other.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "common/vr_basic.h"

namespace orvik {

// The folder of the running program (UTF-8, with a trailing "/"), against which every file name
// without a folder is resolved. Taken from /proc/self/exe on first use unless a test set it.
std::string ProgramFolder();
// Replaces the program folder (tests); a missing trailing "/" is added.
void SetProgramFolder(const std::string& folder);

// ProgramFolder() + "vireon.chm", or the same one folder up when that file does not exist.
std::string HelpFileName();
// Help topics are not shown on this platform; the call does nothing.
void OpenHelpTopic(const std::string& path);

// Appends one line to the log that `kind` selects:
//   0, 2, 3  BadLogFile when LogFails is on     1, 4  OkLogFile when LogSuccess is on
//   5        BadLogFile always                  6     OkLogFile always
// and nothing for any other kind or an empty file name. A name without a folder lies in the
// program folder. The line is "[date hh:mm:ss]", TAB, source, TAB, message, CR LF (8-bit text).
// Writers in this process are serialised, so concurrent entries are all written whole; an entry
// that cannot be written is dropped without a report. Never throws.
void WriteAgentLog(std::string_view source, std::string_view message, int kind);

// The log line for a local time (exposed for tests).
std::string FormatAgentLogLine(const std::tm& localTime, std::string_view source,
                               std::string_view message);

// "ActiveOrvikAgentMessage" or "OrvikAgentMessage" followed by the program folder; the agent kind
// comes from the settings layout in use.
std::string AgentMessageName();

// File and registry virtualization does not exist on this platform: switching it off succeeds
// and switching it on fails, with nothing done either way.
bool SetVirtualization(bool enabled);
bool DisableVirtualization();

// Start-up of the unit: fixes the program folder, the help file name and the data folder.
void InitSettingsUnit();

}  // namespace orvik
