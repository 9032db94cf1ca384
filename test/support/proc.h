// Test helpers for real peers: child processes started from an argument vector and stopped by
// their process id, with whatever they start in turn; free loopback ports, temporary folders,
// bounded waits and threads that end with their scope.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

using std::chrono::milliseconds;

// Who must reach a temporary folder.
enum class Reach {
  Owner,      // this process only: the folder lies in TMPDIR
  EveryUser,  // processes of other users too (a child that drops to user 65534, a daemon's account)
};

// A temporary folder made by mkdtemp, removed with its contents on destruction. It lies in TMPDIR
// (as std::filesystem::temp_directory_path() names it). With a reach and a mode, the folder gets
// that mode (its own: the folder it lies in is left as it is), and for Reach::EveryUser, when some
// folder of TMPDIR's path is one that other users may not search, it lies in /tmp instead: a
// per-user TMPDIR of mode 0700 keeps every other user out of all it holds, whatever their own
// modes. Throws std::runtime_error when it cannot be made (for Reach::EveryUser also when other
// users may not search /tmp either).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvik-test");
  TempDir(const std::string& prefix, Reach reach, mode_t mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole file's bytes; empty when it cannot be read.
std::string FileContents(const std::string& path);

// How many entries a folder holds (0 when it cannot be read).
std::size_t EntriesIn(const std::string& folder);

// Lowers this process's file size limit to `bytes` for its lifetime, with SIGXFSZ ignored, so
// that a write past it fails (EFBIG) as on a full disk. Other threads' writes are limited too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct TSaved;
  std::unique_ptr<TSaved> saved_;
};

// The loopback address (::1 with ipv6, else 127.0.0.1) with a port; len gets its size.
sockaddr_storage LoopbackAddress(bool ipv6, int port, socklen_t& len);

// The local port a socket is bound to, or -1.
int LocalPort(int fd);

// A port on the loopback address that nothing listens on at the moment of the call, below the
// system's range for outgoing connections. type is SOCK_STREAM or SOCK_DGRAM; ipv6 asks for ::1
// instead of 127.0.0.1.
int FreeLoopbackPort(int type, bool ipv6 = false);

// A loopback port, picked as FreeLoopbackPort picks one, that stays closed for the object's
// lifetime: a socket bound to it, which never listens, keeps any other socket from binding it
// (the holder sets neither SO_REUSEADDR nor SO_REUSEPORT: two sockets that both set
// SO_REUSEADDR and do not listen may share a port) and the system from handing it to an outgoing
// connection. A TCP connect to it is still refused (reset). A UDP holder is connected to its own
// address, so it takes datagrams only from itself and any other sender gets ICMP port
// unreachable. For a port a test connects to expecting nothing there; a port a child process is
// to bind is picked with FreeLoopbackPort. Throws std::runtime_error when no port can be held.
class ClosedLoopbackPort {
 public:
  explicit ClosedLoopbackPort(int type, bool ipv6 = false);
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Polls until a TCP connect to host:port succeeds, at most timeout.
bool WaitForTcpPort(const std::string& host, int port, milliseconds timeout);

// Polls until a socket of this network namespace listens on TCP port (any address), at most
// timeout. Unlike WaitForTcpPort it opens no connection, so a program that counts or limits its
// callers sees none from the wait.
bool WaitForTcpListener(int port, milliseconds timeout);

// Polls until cond() holds, at most timeout.
template <typename Cond>
bool WaitUntil(Cond cond, milliseconds timeout, milliseconds step = milliseconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// A thread that is joined when the object goes, also when a failed assertion returns from the
// test early: a joinable std::thread would end the program in std::terminate there, before any
// clean-up of the processes the test started. On that early way out `unblock` runs first, to make
// a body that waits on something return (it ends the peer the body talks to, or sets what the
// body waits for).
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> body, std::function<void()> unblock = {});
  ~ScopedThread();
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // Waits for the body to end.
  void Join();

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

// Marks every program that this process starts while the object lives, the programs the code
// under test starts included, and ends (SIGKILL) those that still run when it goes, with whatever
// they started in turn, also when an assertion ends the test early. The mark is a variable of
// this process's environment, which the programs inherit: create the object while no other
// thread of the test starts programs.
class ProgramsStartedHere {
 public:
  ProgramsStartedHere();
  ~ProgramsStartedHere();
  ProgramsStartedHere(const ProgramsStartedHere&) = delete;
  ProgramsStartedHere& operator=(const ProgramsStartedHere&) = delete;

 private:
  std::string mark_;
  bool hadBefore_ = false;
  std::string before_;
};

struct ChildOptions {
  std::string WorkDir;                     // empty: the test's own
  std::map<std::string, std::string> Env;  // added to (or replacing in) the environment
  bool MergeStderr = true;                 // stderr into the captured output
  // Whatever the child starts ends with the ChildProcess object (see there). False for a program
  // that starts a daemon meant to outlive it, such as a peer's start script.
  bool EndDescendants = true;
};

// A child process whose standard output (and error) is collected by a reader thread, so that
// the child never blocks on a full pipe. Its standard input is a pipe kept open until Stop.
// Destruction stops it and then ends (SIGKILL) every process it started that still runs, found
// by a mark in their environment that they inherit (so also a check program that the agent
// started in a session of its own, and what an agent that was killed left): a test that returns
// early leaves none of them behind. If the program ends in std::terminate instead, they are ended
// too. A program that replaces its environment (as nginx does) is not found. Stop and Wait leave
// them alone, so that a test sees what the child does with them. A sanitizer's report in the
// collected output of a child that has ended fails the running test.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (looked up in PATH) with argv. False, with Error() set, when the program
  // cannot be started.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {});

  pid_t Pid() const { return pid_; }
  const std::string& Error() const { return error_; }
  bool Running();

  // Waits until the collected output holds text (anywhere, also across lines), at most
  // timeout. False when it does not appear in time or the child ended without it.
  bool WaitForOutput(const std::string& text, milliseconds timeout);
  // Everything collected so far.
  std::string Output() const;
  // Writes to the child's standard input.
  bool WriteInput(const std::string& data);

  // Sends sig to the child's process id, waits up to grace for it to end, then kills it.
  // Returns the wait status, or -1 when there was no child.
  int Stop(int sig = 15, milliseconds grace = milliseconds(5000));
  // Waits for the child to end by itself; the wait status, or -1 on time-out.
  int Wait(milliseconds timeout);

 private:
  void ReaderLoop(int fd, int wakeFd);
  void FinishReader();
  bool Reap(bool block);
  void End(int sig, milliseconds grace);

  const std::string mark_;  // the value of the mark in the environment of what it starts
  bool marked_ = false;     // a child was started with the mark
  pid_t pid_ = -1;
  std::string program_;
  int stdinFd_ = -1;
  int wakeFd_ = -1;  // closing it wakes the reader thread
  int status_ = -1;
  std::string error_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// Runs argv to completion (at most timeout) and returns its exit status, or -1 when it could
// not run or was stopped for taking too long. Output goes into *output when given. A daemon that
// the program starts keeps running.
int RunProgram(const std::vector<std::string>& argv, milliseconds timeout,
               std::string* output = nullptr);

// Runs argv to completion with this process's standard streams, as std::system runs a command
// line, but with no shell between: a word that holds a blank (a path in a clone whose folder
// name has one) stays one word. The exit code, or -1 when it could not run or a signal ended it.
// Daemons that the program leaves running keep the streams, and it is not timed.
int RunCommand(const std::vector<std::string>& argv);

}  // namespace orvik::test
