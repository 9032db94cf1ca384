#include "agent_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvik::test {

AgentProcess::AgentProcess() : dir_("orvik-agent") {}

AgentProcess::~AgentProcess() {
  if (child_.Pid() > 0) child_.Stop(15, milliseconds(10000));
}

void AgentProcess::WriteIni(const std::string& text) { dir_.Write("orvik.ini", text); }

std::string AgentProcess::ReadIni() const { return ReadLog("orvik.ini"); }

std::string AgentProcess::ReadLog(const std::string& name) const {
  std::ifstream in(dir_.File(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool AgentProcess::WaitForLog(const std::string& text, milliseconds timeout,
                              const std::string& name) const {
  return WaitUntil([&] { return ReadLog(name).find(text) != std::string::npos; }, timeout);
}

bool AgentProcess::Start(const std::string& binary) {
  ChildOptions options;
  options.WorkDir = dir_.Path();
  std::error_code made;
  std::filesystem::create_directory(TempFolder(), made);
  options.Env["TMPDIR"] = TempFolder();
  return child_.Start({binary, "--program-folder", dir_.Path()}, options);
}

int AgentProcess::Stop(milliseconds grace) { return child_.Stop(15, grace); }

int StopAgent(ChildProcess& agent) {
  const bool running = agent.Running();
  const int status = agent.Stop(SIGTERM, milliseconds(30000));
  if (running && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    ADD_FAILURE() << "the agent did not end within 30 s of SIGTERM and was killed\n"
                  << agent.Output();
  }
  return status;
}

}  // namespace orvik::test
