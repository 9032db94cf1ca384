#include "core/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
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

// Opens the log for appending: never through a symbolic link (O_NOFOLLOW), and never anything
// but a regular file (a pipe or device under the name is not waited for). -1 when it cannot.
int OpenLog(const std::string& path, int extraFlags, struct stat& st) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extraFlags, 0644);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends one line under LogMutex; a log that the line would take past the bound is kept as
// name + ".old" first and a new one begun. Nothing is reported.
void AppendLogLine(const std::string& path, const std::string& line, std::int64_t maxBytes) {
  struct stat st;
  int fd = OpenLog(path, 0, st);
  if (fd < 0) return;
  if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(line.size()) > maxBytes) {
    ::close(fd);
    // rename() replaces a link under the old name itself, never what it points to. A new file
    // must be made now: something that appeared under the name meanwhile is not used.
    if (::rename(path.c_str(), (path + ".old").c_str()) != 0) return;
    fd = OpenLog(path, O_EXCL, st);
    if (fd < 0) return;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Repeated entries being counted, by source, message and kind.
struct TRepeat {
  std::string Source, Message;
  int Kind = 0;
  std::chrono::steady_clock::time_point Start;
  time_t StartWall = 0;
  std::uint64_t Count = 0;  // entries not written in this interval
};
struct TLogEntry {
  std::string Source, Message;
  int Kind = 0;
};

std::mutex& RepeatMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TRepeat>& Repeats() {
  static std::map<std::string, TRepeat> repeats;
  return repeats;
}

constexpr const char* kOtherSources = "(other sources)";

std::string RepeatKey(std::string_view source, std::string_view message, int kind) {
  std::string key(source);
  key += '\0';
  key += message;
  key += '\0';
  key += std::to_string(kind);
  return key;
}

std::string CountLine(const TRepeat& r) {
  std::tm tm{};
  localtime_r(&r.StartWall, &tm);
  char since[16];
  std::snprintf(since, sizeof since, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return r.Message + " (repeated " + std::to_string(r.Count) + " times since " + since + ")";
}

// Under RepeatMutex: the count lines of the intervals that are over (all of them with `all`).
// An interval that counted something starts again, so that a flood that goes on gives one
// line per interval; one that counted nothing ends.
void TakeRepeats(bool all, std::vector<TLogEntry>& out) {
  const auto now = std::chrono::steady_clock::now();
  const auto interval = Bounds().RepeatInterval;
  auto& repeats = Repeats();
  for (auto it = repeats.begin(); it != repeats.end();) {
    TRepeat& r = it->second;
    if (!all && now - r.Start < interval) {
      ++it;
      continue;
    }
    if (r.Count > 0) out.push_back({r.Source, CountLine(r), r.Kind});
    if (all || r.Count == 0) {
      it = repeats.erase(it);
      continue;
    }
    r.Start = now;
    r.StartWall = ::time(nullptr);
    r.Count = 0;
    ++it;
  }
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
    const std::string* name = nullptr;
    switch (kind) {
      case 0:
      case 2:
      case 3:
        if (s->LogFails) name = &s->BadLogFile;
        break;
      case 1:
      case 4:
        if (s->LogSuccess) name = &s->OkLogFile;
        break;
      case 5:
        name = &s->BadLogFile;
        break;
      case 6:
        name = &s->OkLogFile;
        break;
      default:
        break;
    }
    if (name == nullptr || name->empty()) return;
    // The setting is 8-bit text; the file system takes UTF-8.
    std::string path = WideToUtf8(AnsiToWide(*name));
    if (path.find('/') == std::string::npos) path = ProgramFolder() + path;

    std::lock_guard<std::mutex> lock(LogMutex());
    time_t now = ::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    AppendLogLine(path, FormatAgentLogLine(tm, source, message), Bounds().MaxBytes);
  } catch (...) {
    // A log entry that cannot be written is dropped; logging never fails its caller.
  }
}

void WriteAgentLogCollapsed(std::string_view source, std::string_view message, int kind) {
  std::vector<TLogEntry> out;
  try {
    std::lock_guard<std::mutex> lock(RepeatMutex());
    TakeRepeats(false, out);
    auto& repeats = Repeats();
    std::string key = RepeatKey(source, message, kind);
    auto it = repeats.find(key);
    // A new source is written at once, unless too many are tracked already: the rest are only
    // counted, together.
    bool first = it == repeats.end();
    if (first && repeats.size() >= Bounds().MaxSources) {
      first = false;
      source = kOtherSources;
      key = RepeatKey(source, message, kind);
      it = repeats.find(key);
    }
    if (it == repeats.end()) {
      it = repeats
               .emplace(key, TRepeat{std::string(source), std::string(message), kind,
                                     std::chrono::steady_clock::now(), ::time(nullptr), 0})
               .first;
    }
    if (first) {
      out.push_back({std::string(source), std::string(message), kind});
    } else {
      ++it->second.Count;
    }
  } catch (...) {
    // As WriteAgentLog: never fails its caller.
  }
  for (const TLogEntry& e : out) WriteAgentLog(e.Source, e.Message, e.Kind);
}

void FlushAgentLogRepeats(bool all) {
  std::vector<TLogEntry> out;
  try {
    std::lock_guard<std::mutex> lock(RepeatMutex());
    TakeRepeats(all, out);
  } catch (...) {
  }
  for (const TLogEntry& e : out) WriteAgentLog(e.Source, e.Message, e.Kind);
}

TAgentLogBounds AgentLogBounds() {
  std::lock_guard<std::mutex> lock(RepeatMutex());
  return Bounds();
}

void SetAgentLogBounds(const TAgentLogBounds& bounds) {
  std::scoped_lock lock(RepeatMutex(), LogMutex());
  Bounds() = bounds;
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
