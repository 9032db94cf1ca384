#include "platform/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

}  // namespace orvik::platform
