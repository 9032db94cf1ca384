#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"

namespace orvik::test {

NetChain::NetChain() : tag_("o" + std::to_string(getpid() % 10000000)) {
  started_ = RunCommand({Script(), "start", tag_}) == 0;
}

NetChain::~NetChain() {
  std::vector<std::string> stop = {Script(), "stop", tag_};
  if (!dir_.empty()) stop.push_back(dir_);
  if (RunCommand(stop) != 0) {
    // Namespaces that were never made cannot be deleted; nothing is left either way.
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string NetChain::Script() const {
  return std::string(ORVIK_SOURCE_DIR) + "/scripts/peers/netchain";
}

bool NetChain::Silence(const std::string& member, bool on) {
  return RunCommand({Script(), on ? "silence" : "unsilence", tag_, member}) == 0;
}

bool NetChain::StartDhcp() {
  std::string tmpl = "/tmp/orvik-dhcp-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  dir_ = tmpl;
  return RunCommand({Script(), "dhcp", tag_, dir_}) == 0;
}

bool RunWhereOnlyTheLoopbackIsUp(std::string& why, const std::function<void()>& fn,
                                 const std::vector<std::vector<std::string>>& ipCommands) {
  bool ran = false;
  std::thread inNamespace([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      const int error = errno;
      why = std::string("unshare: ") + std::strerror(error);
      // Only a missing right makes the namespace optional.
      if (error != EPERM) ADD_FAILURE() << why;
      return;
    }
    // Children forked from this thread live in its namespace.
    std::vector<std::vector<std::string>> commands = {{"link", "set", "lo", "up"}};
    commands.insert(commands.end(), ipCommands.begin(), ipCommands.end());
    for (auto command : commands) {
      command.insert(command.begin(), "ip");
      if (RunProgram(command, std::chrono::seconds(10), &why) != 0) {
        ADD_FAILURE() << "the namespace could not be set up: " << why;
        return;
      }
    }
    ran = true;
    fn();
  });
  inNamespace.join();
  return ran;
}

std::string RunInNetns(const std::string& ns, const std::function<std::string()>& fn,
                       int timeoutMs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int nsFd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      out = "child failed: cannot join " + ns;
    } else {
      out = fn();
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result = "child failed: time-out";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

}  // namespace orvik::test
