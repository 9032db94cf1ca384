#include "platform/child_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "platform/os_process.h"

namespace orvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd) {
    Close();
    FFd = fd;
  }
  void Close() {
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

int64_t MsUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : left;
}

// Reads what the pipe holds now. False once the pipe reported its end (every writer closed it).
bool ReadAvailable(int fd, const TChildRunOptions& options) {
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (options.FOnOutput) options.FOnOutput(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // EAGAIN: still open; 0 or another error: the end
  }
}

// True once the process has ended; it stays unreaped, so its id (and group id) stays ours.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing to wait for: treat as ended
  }
  return info.si_pid == pid;
}

// Waits for the pipe or the process until the deadline. Returns true when the process ended.
bool WaitStep(pid_t pid, int pidFd, TFd& pipeFd, const TChildRunOptions& options,
              Clock::time_point deadline, bool unlimited) {
  while (true) {
    if (HasEnded(pid)) return true;
    int64_t left = unlimited ? 1000 : MsUntil(deadline);
    if (!unlimited && left == 0) return false;
    pollfd fds[2];
    nfds_t count = 0;
    if (pipeFd.Get() >= 0) fds[count++] = {pipeFd.Get(), POLLIN, 0};
    if (pidFd >= 0) fds[count++] = {pidFd, POLLIN, 0};
    // Without a process descriptor the end is found by looking again every few milliseconds.
    int wait = static_cast<int>(pidFd >= 0 ? left : (left < 10 ? left : 10));
    int rc = poll(fds, count, wait);
    if (rc < 0 && errno != EINTR) return HasEnded(pid);
    if (pipeFd.Get() >= 0 && rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!ReadAvailable(pipeFd.Get(), options)) pipeFd.Close();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Running groups and their record

// The start time (clock ticks after boot) and process group of a process, from /proc.
bool ProcStart(pid_t pid, unsigned long long& start, pid_t& group) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  TFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  char buffer[1024];
  ssize_t n = read(fd.Get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  const std::string text(buffer, static_cast<size_t>(n));
  // The command name may hold anything, ")" too: the fields start after the last one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long groupId = 0;
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return false;
    if (i == 2) groupId = std::atoll(field.c_str());
  }
  start = std::strtoull(field.c_str(), nullptr, 10);
  group = static_cast<pid_t>(groupId);
  return true;
}

// The id of this boot: start times count from it.
const std::string& BootId() {
  static const std::string id = [] {
    TFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char buffer[64] = {};
    ssize_t n = fd.Get() >= 0 ? read(fd.Get(), buffer, sizeof buffer - 1) : -1;
    std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

struct TGroupRegistry {
  std::mutex Lock;
  std::condition_variable Changed;
  std::set<pid_t> Running;  // leaders started and not yet reaped
  bool Ending = false;
  std::string Folder;  // the record's folder with a trailing "/"; empty: none
  int LockFd = -1;     // held while this process keeps the record
};

TGroupRegistry& Groups() {
  static TGroupRegistry groups;
  return groups;
}

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Ends the groups of the record's entries whose leader still runs as recorded; every entry goes.
int EndLeftoverGroups(const std::string& folder) {
  int ended = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (AllDigits(e->d_name)) names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + name;
    std::string text;
    {
      TFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      char buffer[128];
      ssize_t n = fd.Get() >= 0 ? read(fd.Get(), buffer, sizeof buffer) : -1;
      if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    }
    unlink(path.c_str());
    const long long id = std::atoll(name.c_str());
    unsigned long long recorded = 0;
    std::string boot;
    std::istringstream in(text);
    if (id <= 1 || id > 0x3FFFFFFF || !(in >> recorded >> boot) || boot != BootId()) continue;
    const auto pid = static_cast<pid_t>(id);
    // The descriptor pins the process: once it is open and the start time still matches, the
    // id cannot pass to another process before the signal.
    TFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    unsigned long long start = 0;
    pid_t group = 0;
    if (pidFd.Get() < 0 || !ProcStart(pid, start, group) || start != recorded || group != pid) {
      continue;
    }
    if (kill(-pid, SIGKILL) == 0) ++ended;
    // A program left by the run this process replaced (a restart in place) is our child.
    ReapInBackground(pid);
  }
  return ended;
}

// Under the registry lock: true when this process keeps the record, taking it when it can.
bool KeepRecordLocked(TGroupRegistry& g, int& ended) {
  ended = 0;
  if (g.LockFd >= 0) return true;
  if (g.Folder.empty()) return false;
  const std::string folder = g.Folder.substr(0, g.Folder.size() - 1);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  int fd = open((g.Folder + "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g.LockFd = fd;
  ended = EndLeftoverGroups(g.Folder);
  return true;
}

void RecordGroupLocked(const TGroupRegistry& g, pid_t pid) {
  unsigned long long start = 0;
  pid_t group = 0;
  if (!ProcStart(pid, start, group)) return;
  const std::string path = g.Folder + std::to_string(pid);
  TFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return;
  const std::string text = std::to_string(start) + " " + BootId() + "\n";
  ssize_t ignored = write(fd.Get(), text.data(), text.size());
  (void)ignored;
}

// Known from its start until just before its leader is reaped.
class TRunningGroup {
 public:
  explicit TRunningGroup(pid_t pid) : FPid(pid) {
    TGroupRegistry& g = Groups();
    std::lock_guard<std::mutex> lock(g.Lock);
    g.Running.insert(pid);
    if (g.Ending) {
      kill(-pid, SIGKILL);
      return;
    }
    int ended = 0;
    if (KeepRecordLocked(g, ended)) RecordGroupLocked(g, pid);
  }
  ~TRunningGroup() { Forget(); }
  TRunningGroup(const TRunningGroup&) = delete;
  TRunningGroup& operator=(const TRunningGroup&) = delete;
  void Forget() {
    if (FPid <= 0) return;
    TGroupRegistry& g = Groups();
    std::lock_guard<std::mutex> lock(g.Lock);
    g.Running.erase(FPid);
    if (g.LockFd >= 0) unlink((g.Folder + std::to_string(FPid)).c_str());
    FPid = 0;
    g.Changed.notify_all();
  }

 private:
  pid_t FPid;
};

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace

TChildRunResult RunChild(const std::vector<std::string>& argv, const TChildRunOptions& options) {
  TChildRunResult result;
  TFd readEnd, writeEnd, input;
  TSpawnOptions spawn;
  spawn.FFolder = options.FFolder;
  spawn.FNewSession = true;
  spawn.FStdIn = options.FStdIn;
  spawn.FStdOut = options.FStdOut;
  spawn.FStdErr = options.FStdErr;
  if (options.FUseInputText) {
    input.Reset(memfd_create("child-input", MFD_CLOEXEC));
    if (input.Get() < 0) {
      result.FError = errno;
      return result;
    }
    size_t done = 0;
    while (done < options.FInputText.size()) {
      ssize_t n =
          write(input.Get(), options.FInputText.data() + done, options.FInputText.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result.FError = n < 0 ? errno : EIO;
        return result;
      }
      done += static_cast<size_t>(n);
    }
    lseek(input.Get(), 0, SEEK_SET);
    spawn.FStdIn = input.Get();
  }
  if (options.FCaptureOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.FError = errno;
      return result;
    }
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    if (options.FPipeBufferSize > 0) fcntl(fds[1], F_SETPIPE_SZ, options.FPipeBufferSize);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    spawn.FStdOut = fds[1];
    if (options.FCaptureStdErr) spawn.FStdErr = fds[1];
  }
  pid_t pid = 0;
  int rc = SpawnProcess(argv, spawn, pid);
  writeEnd.Close();
  if (rc != 0) {
    result.FError = rc;
    return result;
  }
  TRunningGroup running(pid);
  TFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  const bool unlimited = options.FTimeoutMs < 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(unlimited ? 0 : options.FTimeoutMs);
  bool ended = WaitStep(pid, pidFd.Get(), readEnd, options, deadline, unlimited);
  if (!ended) {
    // The whole group: the script's own children go with it. The leader stays unreaped until
    // the SIGKILL has been sent, so the group id cannot have been given to anyone else.
    kill(-pid, SIGTERM);
    WaitStep(pid, pidFd.Get(), readEnd, options,
             Clock::now() + std::chrono::milliseconds(options.FKillGraceMs), false);
    kill(-pid, SIGKILL);
    result.FEnd = TChildEnd::TimedOut;
  }
  // What the pipe still holds; a descendant that keeps writing is read for a short while only.
  if (readEnd.Get() >= 0) {
    const Clock::time_point drainEnd = Clock::now() + std::chrono::milliseconds(500);
    while (readEnd.Get() >= 0 && Clock::now() < drainEnd) {
      if (!ReadAvailable(readEnd.Get(), options)) break;
      pollfd fd{readEnd.Get(), POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0) break;
    }
  }
  // The leader has ended or was killed: from the reaping on, its id may be given to another.
  running.Forget();
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (result.FEnd == TChildEnd::TimedOut) return result;
  if (done != pid) {
    result.FEnd = TChildEnd::WaitFailed;
    result.FError = errno;
    return result;
  }
  result.FEnd = TChildEnd::Exited;
  result.FExitCode = ExitCodeOf(status);
  return result;
}

int StartChildRecord(const std::string& folder) {
  TGroupRegistry& g = Groups();
  std::lock_guard<std::mutex> lock(g.Lock);
  if (g.LockFd >= 0) {
    close(g.LockFd);
    g.LockFd = -1;
  }
  g.Folder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  int ended = 0;
  return KeepRecordLocked(g, ended) ? ended : -1;
}

void EndChildGroups(int graceMs) {
  TGroupRegistry& g = Groups();
  std::unique_lock<std::mutex> lock(g.Lock);
  g.Ending = true;
  for (pid_t pid : g.Running) kill(-pid, SIGTERM);
  g.Changed.wait_for(lock, std::chrono::milliseconds(graceMs), [&] { return g.Running.empty(); });
  for (pid_t pid : g.Running) kill(-pid, SIGKILL);
}

}  // namespace orvik::platform
