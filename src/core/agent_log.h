// The program folder, the success and failure logs, and the name of the message through which an
// agent and the configuration program in the same folder find each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/server_vocabulary.h"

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
// Writers in this process are serialised, so concurrent entries are all written whole. Never
// throws.
// The file is never written through a symbolic link, and only when it is a regular file. A log
// that would grow past the size bound is first renamed to its name + ".old" (replacing the one
// kept before), and a new file is started; when the rename fails the log goes on growing, and
// one line in it (and on standard error) says why.
// An entry that cannot be written is lost; standard error (which a service manager's journal
// keeps) says so when a log begins to fail and when it is written again, not at every entry,
// and the first line written again says how many entries were lost.
void WriteAgentLog(std::string_view source, std::string_view message, int kind);

// How the repeats of a collapsed line are counted.
enum class TRepeatScope {
  // What the source did (a caller refused by the address filter, a request that does not
  // decode): the first entry of a source is written, with the source, as long as the kind of
  // line has written fewer than MaxFirstLines first lines in the interval, whatever the
  // sources; the rest are counted.
  Source,
  // As Source, within a bound of its own, MaxNamedLines. For lines of requests that
  // deciphered, whose caller knew the password or replays a request of one (a refused
  // management or upload request, an unknown command, a handler's error).
  NamedSource,
  // The agent's own state, whoever met it (the connection limit, a shared byte budget): the
  // first entry of an interval is written, with its source, and the rest of every source are
  // counted.
  Agent,
};

// For entries that a caller outside can cause again and again (refused connections, requests
// that do not decode, refused operations). Each kind of line (group and log kind) is counted in
// a table of its own, so that a flood of one kind never hides another; the scope says which
// entries are written at once (see TRepeatScope), the rest within the repeat interval are only
// counted. When the interval is over, a few lines with the same source say how many there
// were, group + " (repeated N times since hh:mm:ss)"; repeats from more sources than that, or
// from more than a kind tracks, are said in one line under the service name, group +
// " (repeated N times from M addresses since hh:mm:ss)" ("from more than M addresses" when
// there were more than it could tell apart). A source that repeated nothing in an interval is
// forgotten, so its next entry may be written again. The group names what is counted together
// (entries that differ only in a detail, such as a length); empty, it is the message. To
// collapse a new kind of line, give it a group of its own.
void WriteAgentLogCollapsed(std::string_view source, std::string_view message, int kind,
                            std::string_view group = {}, TRepeatScope scope = TRepeatScope::Source);
// As WriteAgentLogCollapsed with the Agent scope, for a line said on standard error (which a
// service manager's journal keeps) instead of a log: the first of an interval is said, the
// repeats are counted in the same tables and said as message + " (repeated N times since
// hh:mm:ss)" when the interval is over. For what a caller can make the agent meet again and
// again, such as a settings change that cannot be saved.
void ReportOnStandardErrorCollapsed(std::string_view message);
// Writes the count lines of the intervals that are over, or of all of them (at the stop).
void FlushAgentLogRepeats(bool all = false);

// At start: says on standard error which log files cannot be written (a folder that is
// read-only, missing or full, or something but a regular file under the name), so that the
// entries they lose are not lost without a sign.
void CheckAgentLogs();

// The bounds of the logs: the size at which a log is renamed to ".old", the repeat interval,
// the number of sources tracked for each kind of repeated line (and the number of kinds; 16
// times as many more are told apart for the count of addresses), how many sources of one kind
// get count lines of their own before one line speaks for all, and how many first lines a kind
// writes in an interval across all its sources (NamedSource: MaxNamedLines).
struct TAgentLogBounds {
  std::int64_t MaxBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds RepeatInterval{60000};
  std::size_t MaxSources = 1024;
  std::size_t MaxCountLines = 4;
  std::size_t MaxFirstLines = 32;
  std::size_t MaxNamedLines = 32;
};
TAgentLogBounds AgentLogBounds();
// Replaces the bounds (tests).
void SetAgentLogBounds(const TAgentLogBounds& bounds);
// The sources the collapsed lines of every kind track by name now (tests).
std::size_t AgentLogTrackedSources();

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

// Keeps the record of the programs the agent waits for (platform::StartChildRecord) in the
// program folder's "." + programName + ".children" folder; the programs a previous run left
// running there and that are ended now are logged (kind 5).
void StartAgentChildRecord(const std::string& programName);

}  // namespace orvik
