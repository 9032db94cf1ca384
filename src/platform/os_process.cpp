#include "platform/os_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvik::platform {

namespace {

bool EndsWithNoCase(const std::string& text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = text[text.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The vector actually executed: scripts go to /bin/sh, a missing ".exe" name loses it.
std::vector<std::string> ExecVector(const std::vector<std::string>& argv) {
  std::vector<std::string> out = argv;
  std::string& program = out.front();
  if (EndsWithNoCase(program, ".exe") && program.find('/') != std::string::npos &&
      !Exists(program)) {
    std::string bare = program.substr(0, program.size() - 4);
    if (Exists(bare)) program = bare;
  }
  if (EndsWithNoCase(program, ".bat") || EndsWithNoCase(program, ".cmd")) {
    out.insert(out.begin(), "/bin/sh");
  }
  return out;
}

std::vector<char*> PointerVector(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// fork and exec for a start under another account, which posix_spawn cannot do. The child
// reports a failure through a pipe that closes on a successful exec.
int ForkAsUser(std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  std::vector<char*> args = PointerVector(argv);
  const char* folder = options.FFolder.empty() ? nullptr : options.FFolder.c_str();
  const TUserToken& token = *options.FToken;
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return err;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. The program starts with no signal blocked,
    // whatever this thread held back.
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.FNewSession) setsid();
    if (options.FStdIn >= 0) dup2(options.FStdIn, 0);
    if (options.FStdOut >= 0) dup2(options.FStdOut, 1);
    if (options.FStdErr >= 0) dup2(options.FStdErr, 2);
    if (setgroups(token.FGroups.size(), token.FGroups.data()) != 0 || setgid(token.FGid) != 0 ||
        setuid(token.FUid) != 0) {
      err = errno;
    } else if (folder != nullptr && chdir(folder) != 0) {
      err = errno;
    } else {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != report[1]) close(fd);
      }
      if (args[0][0] == '/' || strchr(args[0], '/') != nullptr) {
        execve(args[0], args.data(), environ);
      } else {
        execvp(args[0], args.data());
      }
      err = errno;
    }
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    waitpid(child, &status, 0);
    return childErr != 0 ? childErr : ECHILD;
  }
  pid = child;
  return 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name.
  while (i < n && isBlank(line[i])) ++i;
  if (i >= n) return args;
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program.push_back(line[i++]);
    if (i < n) ++i;
  }
  while (i < n && !isBlank(line[i])) program.push_back(line[i++]);
  args.push_back(program);
  // The arguments.
  while (true) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    args.push_back(arg);
  }
  return args;
}

int SpawnProcess(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid) {
  if (argv.empty() || argv.front().empty()) return ENOENT;
  std::vector<std::string> exec = ExecVector(argv);
  if (options.FToken != nullptr) return ForkAsUser(exec, options, pid);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int rc = 0;
  if (options.FStdIn >= 0)
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, options.FStdIn, 0);
  if (options.FStdOut >= 0) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, options.FStdOut, 1);
  }
  if (options.FStdErr >= 0) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, options.FStdErr, 2);
  }
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.FFolder.empty()) {
    rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&actions, options.FFolder.c_str());
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.FNewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = rc ? rc : posix_spawnattr_setflags(&attributes, flags);
  rc = rc ? rc : posix_spawnattr_setsigmask(&attributes, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) {
    std::vector<char*> args = PointerVector(exec);
    rc = exec.front().find('/') != std::string::npos
             ? posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ)
             : posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

int WaitProcess(pid_t pid, int timeoutMs, int& exitCode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    if (done == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                   : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace orvik::platform
