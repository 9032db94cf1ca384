// What the benchmarks that drive the passive agent as a process share: a child process with its
// output in a file, and the agent itself (bin/orvik "/service") in a program folder of its own with
// its settings written, asked over the wire by the test peer's passive client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_memory.h"
#include "bench_peer.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "passive/passive_settings.h"
#include "peer/peer_passive_client.h"

extern char** environ;

namespace orvik::bench {

// Ends a child process: SIGTERM, SIGKILL when it is still there after five seconds; reaped.
inline void StopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// True once something accepts connections on the loopback port, false after the limit.
inline bool WaitListening(int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    peer::PassiveClient probe;
    if (probe.Connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child process, stopped (StopChild) at the end. Its stdout and stderr go to outFile when one
// is given; env entries ("NAME=value") are added to this process's environment.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess() { Stop(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Start(std::vector<std::string> argv, const std::string& outFile = "",
             std::vector<std::string> env = {}) {
    Stop();
    for (char** e = environ; *e != nullptr; ++e) env.insert(env.begin(), *e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!outFile.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void Stop() {
    StopChild(pid_);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The passive agent program of the build under measure.
inline std::string PassiveAgentBinary() { return AgentBinDir() + "/orvik"; }

// The passive agent in a program folder /tmp/<stem>-XXXXXX of its own. The constructor writes
// its settings (the port, the password and what adjust changes) and makes this process's
// settings point at that folder; Spawn starts the program, which may be stopped and started
// again in the same folder. Stopped and its folder removed at the end.
class TPassiveAgent {
 public:
  using TAdjust = std::function<void(TAgentSettings&)>;

  // port 0: a free loopback port.
  TPassiveAgent(const std::string& stem, std::string password, const TAdjust& adjust = {},
                int port = 0)
      : folder_(stem),
        password_(std::move(password)),
        port_(port != 0 ? port : FreeLoopbackPort(SOCK_STREAM)) {
    SetProgramFolder(folder_.Path());
    SetSettingsLayout(PassiveSettingsLayout());
    TAgentSettings settings = *AgentSettings();
    settings.Port = port_;
    settings.Password = password_;
    if (adjust) adjust(settings);
    PublishAgentSettings(settings);
    SaveAgentSettings();
  }

  // Starts `binary /service` on the folder, its output in output.txt there.
  bool Spawn(const std::string& binary = PassiveAgentBinary()) {
    return process_.Start({binary, "/service"}, folder_.Path() + "/output.txt",
                          {"ORVIK_PROGRAM_FOLDER=" + folder_.Path()});
  }
  // Asks "orvikIdle" every interval until the agent answers it or the limit passes.
  bool WaitAnswering(std::chrono::milliseconds limit, std::chrono::microseconds interval) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Ask("orvikIdle", 10000) == std::string("200\n\n\r")) return true;
      std::this_thread::sleep_for(interval);
    }
    return false;
  }
  void Stop() { process_.Stop(); }

  // A request for this agent (its password, AES).
  peer::PassiveRequest Request(const std::string& text, int mode = 5) const {
    peer::PassiveRequest request;
    request.mode = mode;
    request.cipher = peer::kAes;
    request.password = password_;
    request.text = text;
    return request;
  }
  // One request on a new connection; nullopt with the reason in *error when no reply came.
  std::optional<std::string> Ask(const std::string& text, int timeoutMs,
                                 std::string* error = nullptr, int mode = 5) const {
    return peer::PassiveExchange(port_, Request(text, mode), "", error, timeoutMs);
  }

  const std::string& Folder() const { return folder_.Path(); }
  int Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }

 private:
  TTempFolder folder_;
  std::string password_;
  int port_;
  TChildProcess process_;
};

}  // namespace orvik::bench
