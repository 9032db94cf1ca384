#include "proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace orvik::test {

// ---------------------------------------------------------------------------------------------
// TempDir

namespace fs = std::filesystem;

namespace {

// Whether every user may search each folder on the way to folder: each one of the path as
// written (symbolic links followed) and of the path they lead to.
bool EveryUserSearches(const fs::path& folder) {
  std::error_code error;
  const fs::path real = fs::canonical(folder, error);
  if (error) return false;
  for (const fs::path& path : {fs::absolute(folder), real}) {
    fs::path at;
    for (const fs::path& part : path) {
      at /= part;
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
  }
  return true;
}

// The folder in which to make a temporary folder for reach.
std::string TempParent(Reach reach) {
  const fs::path tmp = fs::temp_directory_path();
  if (reach == Reach::Owner || EveryUserSearches(tmp)) return tmp.string();
  if (!EveryUserSearches(P_tmpdir)) {
    throw std::runtime_error("neither " + tmp.string() + " nor " + P_tmpdir +
                             " is a folder that every user may reach");
  }
  return P_tmpdir;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) : TempDir(prefix, Reach::Owner) {}

TempDir::TempDir(const std::string& prefix, Reach reach, mode_t mode) {
  std::string tmpl = (fs::path(TempParent(reach)) / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = tmpl;
  if (::chmod(path_.c_str(), mode) != 0) {
    const std::string why = std::strerror(errno);
    std::error_code error;
    fs::remove_all(path_, error);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    throw std::runtime_error("cannot give " + path_ + " mode " + octal + ": " + why);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t EntriesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct FileSizeLimit::TSaved {
  struct sigaction action {};
  rlimit limit{};
};

FileSizeLimit::FileSizeLimit(std::size_t bytes) : saved_(std::make_unique<TSaved>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved_->action);
  getrlimit(RLIMIT_FSIZE, &saved_->limit);
  rlimit small = saved_->limit;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_->limit);
  sigaction(SIGXFSZ, &saved_->action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Ports

sockaddr_storage LoopbackAddress(bool ipv6, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  return ss;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

namespace {

// A socket of the type bound to the loopback address and port (0: the system picks one), with
// no socket options set, or -1.
int BoundLoopbackSocket(int type, bool ipv6, int port) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len;
  const sockaddr_storage ss = LoopbackAddress(ipv6, port, len);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The lowest port the system hands out for outgoing connections.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return (in >> low) && low > 0 ? low : 32768;
}

// A socket of the type bound to a loopback port that no other socket holds, or -1.
int BindUnusedLoopbackPort(int type, bool ipv6) {
  // Ports below the system's range for outgoing connections: a port picked from that range can
  // be taken by any connection a test makes before the program under test binds it. Each process
  // starts at its own place, so that parallel test programs seldom try the same ports.
  static std::mutex lock;
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  const int low = 20000;
  const int high = EphemeralLow();
  if (high - low > 1000) {
    std::lock_guard<std::mutex> guard(lock);
    for (int tries = 0; tries < 2000; ++tries) {
      const int port = low + static_cast<int>(next++ % static_cast<unsigned>(high - low));
      const int fd = BoundLoopbackSocket(type, ipv6, port);
      if (fd >= 0) return fd;
    }
  }
  return BoundLoopbackSocket(type, ipv6, 0);
}

}  // namespace

int FreeLoopbackPort(int type, bool ipv6) {
  const int fd = BindUnusedLoopbackPort(type, ipv6);
  if (fd < 0) return -1;
  const int port = LocalPort(fd);
  close(fd);
  return port;
}

ClosedLoopbackPort::ClosedLoopbackPort(int type, bool ipv6)
    : fd_(BindUnusedLoopbackPort(type, ipv6)), port_(fd_ < 0 ? -1 : LocalPort(fd_)) {
  bool held = port_ > 0;
  if (held && type == SOCK_DGRAM) {
    // Connected to its own address, the socket matches only datagrams sent from that address,
    // which no other socket can bind, so the system answers everyone else with port unreachable.
    socklen_t len;
    const sockaddr_storage self = LoopbackAddress(ipv6, port_, len);
    held = connect(fd_, reinterpret_cast<const sockaddr*>(&self), len) == 0;
  }
  if (!held) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no loopback port could be held closed: " + why);
  }
}

ClosedLoopbackPort::~ClosedLoopbackPort() { close(fd_); }

bool WaitForTcpPort(const std::string& host, int port, milliseconds timeout) {
  return WaitUntil(
      [&] {
        bool v6 = host.find(':') != std::string::npos;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(static_cast<uint16_t>(port));
          inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          a->sin_port = htons(static_cast<uint16_t>(port));
          inet_pton(AF_INET, host.c_str(), &a->sin_addr);
          len = sizeof *a;
        }
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
        close(fd);
        return ok;
      },
      timeout, milliseconds(25));
}

bool WaitForTcpListener(int port, milliseconds timeout) {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", the address as hex IP:PORT
  // and the state 0A for LISTEN.
  const auto listening = [port](const char* table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
  };
  return WaitUntil([&] { return listening("/proc/net/tcp") || listening("/proc/net/tcp6"); },
                   timeout, milliseconds(25));
}

// ---------------------------------------------------------------------------------------------
// Threads and the programs a test starts

ScopedThread::ScopedThread(std::function<void()> body, std::function<void()> unblock)
    : unblock_(std::move(unblock)), thread_(std::move(body)) {}

ScopedThread::~ScopedThread() {
  if (!thread_.joinable()) return;
  if (unblock_) unblock_();
  thread_.join();
}

void ScopedThread::Join() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// The variable whose value marks the programs that one owner in this process started (a
// ChildProcess or a ProgramsStartedHere): "<this run's prefix><a number of the owner's own>".
constexpr char kOwnerVariable[] = "ORVIK_TEST_OWNER";

// The start of every mark of this run of the program: "<process id>.<64 random bits>.". The id
// alone could name an earlier program that had the same id: one that a time-out or an abort ended
// ran no clean-up, and what it started may still run with its marks. The random part keeps those
// out of reach; the id keeps a child forked from this process (which inherits the random part)
// apart from it.
std::string RunPrefix() {
  static const std::string run = [] {
    std::random_device random;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
    return std::string(hex);
  }();
  return std::to_string(getpid()) + "." + run + ".";
}

std::string NewMark() {
  static std::atomic<unsigned> next{0};
  return RunPrefix() + std::to_string(++next);
}

// Whether the process's environment holds `entry` ("NAME=value") whole, or with prefix an entry
// that starts with it. A process that has ended (also one that waits to be reaped) holds none.
bool HoldsEntry(pid_t pid, std::string_view entry, bool prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    const std::string_view one(env.data() + at, end - at);
    if (prefix ? one.substr(0, entry.size()) == entry : one == entry) return true;
    at = end + 1;
  }
  return false;
}

// Sends SIGKILL to every other process whose environment holds the entry, until none is left
// (at most 10 s). A process is signalled through a descriptor of its own, checked again once it
// is open, so that an id which an ended process gave back to the system is never signalled.
void EndProcessesHolding(const std::string& entry, bool prefix) {
  const pid_t self = getpid();
  WaitUntil(
      [&] {
        bool found = false;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
          const std::string name = it->path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const pid_t pid = static_cast<pid_t>(std::stol(name));
          if (pid == self || !HoldsEntry(pid, entry, prefix)) continue;
          found = true;
          const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
          if (fd < 0) {
            if (errno == ENOSYS && HoldsEntry(pid, entry, prefix)) kill(pid, SIGKILL);
            continue;
          }
          if (HoldsEntry(pid, entry, prefix)) {
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
          }
          close(fd);
        }
        return !found;
      },
      milliseconds(10000), milliseconds(10));
}

std::string OwnerEntry(const std::string& mark) { return std::string(kOwnerVariable) + "=" + mark; }

std::terminate_handler previousTerminate = nullptr;

// A program that ends in std::terminate runs no destructor: the programs its owners marked are
// ended here before it goes.
[[noreturn]] void EndMarkedProgramsAndTerminate() {
  EndProcessesHolding(OwnerEntry(RunPrefix()), true);
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

void EndMarkedProgramsOnTerminate() {
  static std::once_flag once;
  std::call_once(once,
                 [] { previousTerminate = std::set_terminate(EndMarkedProgramsAndTerminate); });
}

}  // namespace

ProgramsStartedHere::ProgramsStartedHere() : mark_(NewMark()) {
  EndMarkedProgramsOnTerminate();
  if (const char* value = std::getenv(kOwnerVariable)) {
    hadBefore_ = true;
    before_ = value;
  }
  setenv(kOwnerVariable, mark_.c_str(), 1);
}

ProgramsStartedHere::~ProgramsStartedHere() {
  if (hadBefore_) {
    setenv(kOwnerVariable, before_.c_str(), 1);
  } else {
    unsetenv(kOwnerVariable);
  }
  EndProcessesHolding(OwnerEntry(mark_), false);
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess() : mark_(NewMark()) {}

ChildProcess::~ChildProcess() {
  // The child as Stop ends it, then whatever it started, before the reader waits for the end of
  // an output that one of them may hold open.
  End(SIGTERM, milliseconds(5000));
  if (marked_) EndProcessesHolding(OwnerEntry(mark_), false);
  Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (pid_ > 0) {
    error_ = "already started";
    return false;
  }
  if (argv.empty()) {
    error_ = "empty argument vector";
    return false;
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.Env) env[k] = v;
  if (options.EndDescendants) {
    env[kOwnerVariable] = mark_;
    marked_ = true;
    EndMarkedProgramsOnTerminate();
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outPipe[2], inPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1]}) close(fd);
    return false;
  }
  const char* workDir = options.WorkDir.empty() ? nullptr : options.WorkDir.c_str();
  const bool mergeErr = options.MergeStderr;

  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::strerror(errno);
    for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1], errPipe[0], errPipe[1]}) {
      close(fd);
    }
    return false;
  }
  if (pid == 0) {
    // Default signal handling and an empty mask, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    if (mergeErr) dup2(outPipe[1], 2);
    if (workDir && chdir(workDir) != 0) {
      int e = errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    execvpe(args[0], args.data(), envp.data());
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  close(outPipe[1]);
  close(inPipe[0]);
  close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(childErr);
    waitpid(pid, nullptr, 0);
    close(outPipe[0]);
    close(inPipe[1]);
    return false;
  }
  pid_ = pid;
  program_ = argv[0];
  stdinFd_ = inPipe[1];
  status_ = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    output_.clear();
    eof_ = false;
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid_ = -1;
    close(outPipe[0]);
    close(inPipe[1]);
    stdinFd_ = -1;
    return false;
  }
  wakeFd_ = wake[1];
  reader_ = std::thread([this, fd = outPipe[0], w = wake[0]] { ReaderLoop(fd, w); });
  return true;
}

void ChildProcess::ReaderLoop(int fd, int wakeFd) {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> g(mu_);
    output_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  close(wakeFd);
  std::lock_guard<std::mutex> g(mu_);
  eof_ = true;
  cv_.notify_all();
}

void ChildProcess::FinishReader() {
  if (!reader_.joinable()) return;
  // The output pipe may still be held open by a grandchild: give the reader a moment to see
  // the end, then wake it.
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, milliseconds(1000), [&] { return eof_; });
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  reader_.join();
  // A sanitizer's report in a child of ours (a leak found as the agent ends, a memory error) is
  // a failure of the test that started it, whatever the test makes of the exit status.
  const std::string output = Output();
  for (const char* report :
       {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (output.find(report) != std::string::npos) {
      ADD_FAILURE() << program_ << " reported \"" << report << "\":\n" << output;
      break;
    }
  }
}

bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return true;
  }
  if (r < 0) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

bool ChildProcess::WaitForOutput(const std::string& text, milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return output_.find(text) != std::string::npos || eof_;
  }) && output_.find(text) != std::string::npos;
}

std::string ChildProcess::Output() const {
  std::lock_guard<std::mutex> g(mu_);
  return output_;
}

bool ChildProcess::WriteInput(const std::string& data) {
  if (stdinFd_ < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(stdinFd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int ChildProcess::Wait(milliseconds timeout) {
  if (pid_ > 0 && !WaitUntil([&] { return Reap(false); }, timeout, milliseconds(10))) return -1;
  FinishReader();
  return status_;
}

void ChildProcess::End(int sig, milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  if (!WaitUntil([&] { return Reap(false); }, grace, milliseconds(10))) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
}

int ChildProcess::Stop(int sig, milliseconds grace) {
  End(sig, grace);
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  FinishReader();
  return status_;
}

int RunProgram(const std::vector<std::string>& argv, milliseconds timeout, std::string* output) {
  ChildProcess child;
  ChildOptions options;
  options.EndDescendants = false;
  if (!child.Start(argv, options)) {
    if (output) *output = child.Error();
    return -1;
  }
  int st = child.Wait(timeout);
  if (st == -1) child.Stop(SIGKILL, milliseconds(1000));
  if (output) *output = child.Output();
  return st;
}

int RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The program starts with no signal blocked, whatever this process's thread blocks.
  posix_spawnattr_t attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orvik::test
