#include "core/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "core/settings.h"
#include "platform/child_run.h"

namespace orvik {

namespace {

std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}
std::string& FolderStorage() {
  static std::string folder;
  return folder;
}

// Entries of this process are written one at a time, so that none is lost or torn when several
// threads log at once.
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

TAgentLogBounds& Bounds() {
  static TAgentLogBounds bounds;
  return bounds;
}

// What the last entries of one log file met, so that a change is said once, not per entry.
// Kept under LogMutex.
struct TLogFileState {
  bool Failing = false;          // entries are being lost
  std::string Reason;            // why the first of them was lost
  time_t FailingSince = 0;
  std::uint64_t Lost = 0;        // entries lost since then
  bool RotationFailing = false;  // the log cannot be renamed to ".old"
};
std::map<std::string, TLogFileState>& LogFileStates() {
  static std::map<std::string, TLogFileState> states;
  return states;
}

// Says something about the logs where the administrator of a service looks: standard error,
// which the service manager's journal keeps.
void ReportOnStderr(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

std::string OpenFailure(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  return std::strerror(error);
}

// Opens the log for appending: never through a symbolic link (O_NOFOLLOW), and never anything
// but a regular file (a pipe or device under the name is not waited for). -1 and the reason
// when it cannot.
int OpenLog(const std::string& path, int extraFlags, struct stat& st, std::string& reason) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extraFlags, 0644);
  if (fd < 0) {
    reason = OpenFailure(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string TimeOfDay(time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string LogLineNow(std::string_view source, std::string_view message) {
  time_t now = ::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return FormatAgentLogLine(tm, source, message);
}

// Appends one line under LogMutex; a log that the line would take past the bound is kept as
// name + ".old" first and a new one begun. When that rename fails the line goes into the log as
// it is, after a line (`noteSource`) that says why, once until a rename succeeds again. Returns
// why the line was not written, or nothing.
std::string AppendLogLine(const std::string& path, const std::string& line, std::int64_t maxBytes,
                          TLogFileState& state, std::string_view noteSource) {
  struct stat st;
  std::string reason;
  int fd = OpenLog(path, 0, st, reason);
  if (fd < 0) return reason;
  std::string text = line;
  if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(line.size()) > maxBytes) {
    // rename() replaces a link under the old name itself, never what it points to. A new file
    // must be made now: something that appeared under the name meanwhile is not used.
    const std::string old = path + ".old";
    if (::rename(path.c_str(), old.c_str()) == 0) {
      ::close(fd);
      state.RotationFailing = false;
      fd = OpenLog(path, O_EXCL, st, reason);
      if (fd < 0) return reason;
    } else if (!state.RotationFailing) {
      state.RotationFailing = true;
      const std::string note = "The log cannot be renamed to " + old + " (" +
                               std::strerror(errno) + "): it goes on growing past " +
                               std::to_string(maxBytes) + " bytes";
      ReportOnStderr(note);
      text = LogLineNow(noteSource, note) + line;
    }
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reason = std::strerror(errno);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < text.size()) {
    if (reason.empty()) reason = "the line was written only in part";
    // No torn line stays behind for the next entry to be joined to.
    if (done > 0 && ::ftruncate(fd, st.st_size) != 0) reason += "; a part of the line stays";
  }
  ::close(fd);
  return reason;
}

// Under LogMutex: notes what became of an entry for `path`; a log that begins to fail, or is
// written again, is said on standard error, and the first entry written again is followed by
// a line that says how many were lost.
void NoteLogOutcome(const std::string& path, const std::string& reason, TLogFileState& state,
                    std::string_view source, std::int64_t maxBytes) {
  if (!reason.empty()) {
    if (!state.Failing) {
      state.Failing = true;
      state.Reason = reason;
      state.FailingSince = ::time(nullptr);
      state.Lost = 0;
      ReportOnStderr("Cannot write the log " + path + ": " + reason +
                     ". Log entries are lost until it can be written.");
    }
    ++state.Lost;
    return;
  }
  if (!state.Failing) return;
  state.Failing = false;
  if (state.Lost == 0) {
    ReportOnStderr("The log " + path + " is written again.");
    return;
  }
  const std::string lost = std::to_string(state.Lost) + " log entries could not be written since " +
                           TimeOfDay(state.FailingSince) + " (" + state.Reason + ")";
  ReportOnStderr("The log " + path + " is written again; " + lost + ".");
  AppendLogLine(path, LogLineNow(source, lost), maxBytes, state, source);
}

// Why the log `path` cannot be written now, without writing or creating anything; empty when
// it can.
std::string ProbeLog(const std::string& path) {
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::strerror(errno);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (exists) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return OpenFailure(errno);
    ::close(fd);
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    // A file that does not exist yet needs a folder it can be made in.
    return std::strerror(errno);
  }
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) == 0) {
    const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (blocks == 0) return std::strerror(ENOSPC);
  }
  return std::string();
}

// The file a kind of entry goes to (empty when none), by the kinds table.
std::string LogPathFor(const TAgentSettings& s, int kind) {
  const std::string* name = nullptr;
  switch (kind) {
    case 0:
    case 2:
    case 3:
      if (s.LogFails) name = &s.BadLogFile;
      break;
    case 1:
    case 4:
      if (s.LogSuccess) name = &s.OkLogFile;
      break;
    case 5:
      name = &s.BadLogFile;
      break;
    case 6:
      name = &s.OkLogFile;
      break;
    default:
      break;
  }
  if (name == nullptr || name->empty()) return std::string();
  // The setting is 8-bit text; the file system takes UTF-8.
  std::string path = WideToUtf8(AnsiToWide(*name));
  if (path.find('/') == std::string::npos) path = ProgramFolder() + path;
  return path;
}

// The entries of one kind of line (group and log kind) counted in the current interval.
struct TRepeatTable {
  std::string Group;
  int Kind = 0;
  TRepeatScope Scope = TRepeatScope::Source;
  std::chrono::steady_clock::time_point Start;
  time_t StartWall = 0;
  // The sources seen in this interval, with the entries of each that were counted, not written.
  std::map<std::string, std::uint64_t> Sources;
  // The sources that repeated in the interval before and are not seen in this one yet: their
  // entries go on being counted.
  std::set<std::string> Carried;
  std::size_t FirstLines = 0;  // entries written at once in this interval
  // The entries of sources beyond the tracked ones, and those sources told apart by a hash of
  // their text, up to a bound beyond which the number of addresses is only a lower bound.
  std::uint64_t Others = 0;
  std::unordered_set<std::uint64_t> OtherSources;
  bool OtherSourcesFull = false;
};
struct TLogEntry {
  std::string Source, Message;
  int Kind = 0;
};

// The kind of the collapsed lines said on standard error instead of written to a log.
constexpr int kStandardErrorKind = -1;

// Writes an entry where its kind sends it.
void WriteEntry(std::string_view source, std::string_view message, int kind) {
  if (kind == kStandardErrorKind) {
    ReportOnStderr(std::string(message));
  } else {
    WriteAgentLog(source, message, kind);
  }
}

std::mutex& RepeatMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TRepeatTable>& RepeatTables() {
  static std::map<std::string, TRepeatTable> tables;
  return tables;
}

std::string TableKey(std::string_view group, int kind) {
  std::string key(group);
  key += '\0';
  key += std::to_string(kind);
  return key;
}

// group + " (repeated N times since hh:mm:ss)", with " from M addresses" (or "from more than M
// addresses") before "since" when the count stands for a crowd.
std::string CountText(const TRepeatTable& t, std::uint64_t count, std::string_view from = {}) {
  std::string text = t.Group + " (repeated " + std::to_string(count) + " times";
  if (!from.empty()) {
    text += " from ";
    text += from;
  }
  return text + " since " + TimeOfDay(t.StartWall) + ")";
}

// Under RepeatMutex: the count lines of one table's interval. A few sources get a line each; a
// crowd, or sources beyond the tracked ones, get one line for all of them with the number of
// addresses, so that a crowd leaves a few lines an interval.
void TakeCounts(const TRepeatTable& t, std::vector<TLogEntry>& out) {
  std::uint64_t total = t.Others;
  std::size_t counted = 0;
  for (const auto& [source, count] : t.Sources) {
    if (count == 0) continue;
    total += count;
    ++counted;
  }
  if (t.Others > 0 || counted > Bounds().MaxCountLines) {
    const std::size_t addresses = counted + t.OtherSources.size();
    const std::string from =
        (t.OtherSourcesFull ? "more than " : "") + std::to_string(addresses) + " addresses";
    out.push_back({AgentSettings()->ServiceName, CountText(t, total, from), t.Kind});
    return;
  }
  for (const auto& [source, count] : t.Sources) {
    if (count > 0) out.push_back({source, CountText(t, count), t.Kind});
  }
}

// Under RepeatMutex: the count lines of the intervals that are over (all of them with `all`).
// A table that counted something starts again with the sources that repeated, so that a flood
// that goes on gives its count lines once per interval and no first lines for them; one that
// counted nothing ends.
void TakeRepeats(bool all, std::vector<TLogEntry>& out) {
  const auto now = std::chrono::steady_clock::now();
  const auto interval = Bounds().RepeatInterval;
  auto& tables = RepeatTables();
  for (auto it = tables.begin(); it != tables.end();) {
    TRepeatTable& t = it->second;
    if (!all && now - t.Start < interval) {
      ++it;
      continue;
    }
    TakeCounts(t, out);
    t.Carried.clear();
    // No more than the tracked sources are carried: a crowd that gains new addresses every
    // interval does not grow the table by its first lines each time.
    const std::size_t maxCarried = Bounds().MaxSources;
    for (auto& entry : t.Sources) {
      if (entry.second > 0 && t.Carried.size() < maxCarried) t.Carried.insert(entry.first);
    }
    if (all || (t.Carried.empty() && t.Others == 0)) {
      it = tables.erase(it);
      continue;
    }
    t.Sources.clear();
    t.FirstLines = 0;
    t.Others = 0;
    t.OtherSources.clear();
    t.OtherSourcesFull = false;
    t.Start = now;
    t.StartWall = ::time(nullptr);
    ++it;
  }
}

// Under RepeatMutex: notes a source new to this interval with `count` entries counted. A source
// written at once is always tracked, so that its repeats are counted; beyond the bound the
// entries are counted together, and their sources told apart by a hash as far as a bound allows.
void TrackSource(TRepeatTable& t, std::string_view source, std::uint64_t count, bool written) {
  const std::size_t maxSources = Bounds().MaxSources;
  if (written || t.Sources.size() < maxSources) {
    t.Sources.emplace(source, count);
    return;
  }
  t.Others += count;
  if (t.OtherSourcesFull) return;
  const std::uint64_t hash = std::hash<std::string_view>{}(source);
  if (t.OtherSources.size() < 16 * maxSources) {
    t.OtherSources.insert(hash);
  } else if (!t.OtherSources.contains(hash)) {
    t.OtherSourcesFull = true;
  }
}

// Under RepeatMutex: whether an entry is written at once, or only counted in its table.
bool CountRepeat(TRepeatTable& t, std::string_view source) {
  const std::string key(source);
  if (auto it = t.Sources.find(key); it != t.Sources.end()) {
    ++it->second;
    return false;
  }
  if (auto it = t.Carried.find(key); it != t.Carried.end()) {
    t.Sources.emplace(std::move(t.Carried.extract(it).value()), 1);
    return false;
  }
  std::size_t firstLines = 0;
  switch (t.Scope) {
    case TRepeatScope::Agent:
      break;  // the table stands for the interval's first entry, which was written
    case TRepeatScope::Source:
      firstLines = Bounds().MaxFirstLines;
      break;
    case TRepeatScope::NamedSource:
      firstLines = Bounds().MaxNamedLines;
      break;
  }
  const bool write = t.FirstLines < firstLines;
  if (write) ++t.FirstLines;
  TrackSource(t, source, write ? 0 : 1, write);
  return write;
}

bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string ProgramFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  std::string& folder = FolderStorage();
  if (folder.empty()) folder = ExecutableFolder();
  return folder;
}

void SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  std::string f = folder;
  if (f.empty() || f.back() != '/') f += '/';
  FolderStorage() = f;
}

std::string HelpFileName() {
  const std::string folder = ProgramFolder();
  const std::string first = folder + "vireon.chm";
  return FileExists(first) ? first : folder + "../vireon.chm";
}

void OpenHelpTopic(const std::string&) {}

std::string FormatAgentLogLine(const std::tm& t, std::string_view source,
                               std::string_view message) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d]", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line += '\t';
  line += source;
  line += '\t';
  line += message;
  line += "\r\n";
  return line;
}

void WriteAgentLog(std::string_view source, std::string_view message, int kind) {
  try {
    const TAgentSettingsPtr s = AgentSettings();
    const std::string path = LogPathFor(*s, kind);
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(LogMutex());
    TLogFileState& state = LogFileStates()[path];
    const std::int64_t maxBytes = Bounds().MaxBytes;
    const std::string reason =
        AppendLogLine(path, LogLineNow(source, message), maxBytes, state, s->ServiceName);
    NoteLogOutcome(path, reason, state, s->ServiceName, maxBytes);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void CheckAgentLogs() {
  try {
    const TAgentSettingsPtr s = AgentSettings();
    std::lock_guard<std::mutex> lock(LogMutex());
    // Kinds 5 and 6 reach both files whatever the switches say.
    for (int kind : {5, 6}) {
      const std::string path = LogPathFor(*s, kind);
      if (path.empty()) continue;
      TLogFileState& state = LogFileStates()[path];
      if (state.Failing) continue;  // said already
      const std::string reason = ProbeLog(path);
      if (reason.empty()) continue;
      NoteLogOutcome(path, reason, state, s->ServiceName, Bounds().MaxBytes);
      state.Lost = 0;  // nothing was lost yet
    }
  } catch (...) {
  }
}

void WriteAgentLogCollapsed(std::string_view source, std::string_view message, int kind,
                            std::string_view group, TRepeatScope scope) {
  std::vector<TLogEntry> out;
  bool write = true;
  try {
    if (group.empty()) group = message;
    std::lock_guard<std::mutex> lock(RepeatMutex());
    TakeRepeats(false, out);
    auto& tables = RepeatTables();
    const std::string key = TableKey(group, kind);
    auto it = tables.find(key);
    if (it != tables.end()) {
      write = CountRepeat(it->second, source);
    } else if (tables.size() < Bounds().MaxSources) {
      // Kinds of line come from the agent's own texts; a bound keeps texts with varying
      // details from growing the tables without end. Beyond it entries are written as they are.
      TRepeatTable& t = tables[key];
      t.Group = group;
      t.Kind = kind;
      t.Scope = scope;
      t.Start = std::chrono::steady_clock::now();
      t.StartWall = ::time(nullptr);
      if (scope != TRepeatScope::Agent) {
        t.Sources.emplace(source, 0);
        t.FirstLines = 1;
      }
    }
  } catch (...) {
    // As WriteAgentLog: never fails its caller.
  }
  for (const TLogEntry& e : out) WriteEntry(e.Source, e.Message, e.Kind);
  if (write) WriteEntry(source, message, kind);
}

void ReportOnStandardErrorCollapsed(std::string_view message) {
  std::string source;
  try {
    source = AgentSettings()->ServiceName;
  } catch (...) {
  }
  WriteAgentLogCollapsed(source, message, kStandardErrorKind, {}, TRepeatScope::Agent);
}

void FlushAgentLogRepeats(bool all) {
  std::vector<TLogEntry> out;
  try {
    std::lock_guard<std::mutex> lock(RepeatMutex());
    TakeRepeats(all, out);
  } catch (...) {
  }
  for (const TLogEntry& e : out) WriteEntry(e.Source, e.Message, e.Kind);
}

TAgentLogBounds AgentLogBounds() {
  std::lock_guard<std::mutex> lock(RepeatMutex());
  return Bounds();
}

void SetAgentLogBounds(const TAgentLogBounds& bounds) {
  std::scoped_lock lock(RepeatMutex(), LogMutex());
  Bounds() = bounds;
}

std::size_t AgentLogTrackedSources() {
  std::lock_guard<std::mutex> lock(RepeatMutex());
  std::size_t sources = 0;
  for (const auto& [key, t] : RepeatTables()) sources += t.Sources.size() + t.Carried.size();
  return sources;
}

std::string AgentMessageName() {
  const char* base =
      SettingsLayout().Kind == TAgentKind::Active ? "ActiveOrvikAgentMessage" : "OrvikAgentMessage";
  return base + ProgramFolder();
}

bool SetVirtualization(bool enabled) { return !enabled; }

bool DisableVirtualization() { return SetVirtualization(false); }

void InitSettingsUnit() { InitDataFolders(ProgramFolder()); }

void StartAgentChildRecord(const std::string& programName) {
  const int ended = platform::StartChildRecord(ProgramFolder() + "." + programName + ".children");
  if (ended > 0) {
    WriteAgentLog(
        AgentSettings()->ServiceName,
        "Ended " + std::to_string(ended) + " program(s) that the previous run left running", 5);
  }
}

}  // namespace orvik
