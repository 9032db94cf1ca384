#include "core/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/zt_str.h"
#include "core/settings.h"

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
    const std::string line = FormatAgentLogLine(tm, source, message);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // A log entry that cannot be written is dropped; logging never fails its caller.
  }
}

std::string AgentMessageName() {
  const char* base =
      SettingsLayout().Kind == TAgentKind::Active ? "ActiveOrvikAgentMessage" : "OrvikAgentMessage";
  return base + ProgramFolder();
}

bool SetVirtualization(bool enabled) { return !enabled; }

bool DisableVirtualization() { return SetVirtualization(false); }

void InitSettingsUnit() { InitDataFolders(ProgramFolder()); }

}  // namespace orvik
