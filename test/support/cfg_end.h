// The configuration program's end of an agent's message channel: a datagram socket bound in the
// agent's program folder that sends (code, parameter) messages to the agent's socket and waits
// for the agent's datagrams.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik::test {

class CfgEnd {
 public:
  // Binds `folder`/`ownName` and talks to `folder`/`agentSocket` ("ActiveOrvikAgentMessage"
  // or "OrvikAgentMessage").
  CfgEnd(const std::string& folder, const std::string& ownName, const std::string& agentSocket);
  ~CfgEnd();
  CfgEnd(const CfgEnd&) = delete;
  CfgEnd& operator=(const CfgEnd&) = delete;

  bool Send(std::int32_t code, std::int32_t param = 0);
  // The next datagram whose first word is code, whole; nullopt after the time-out.
  std::optional<std::string> WaitFor(std::int32_t code, std::chrono::milliseconds timeout);

 private:
  std::string path_, agent_;
  int fd_ = -1;
};

}  // namespace orvik::test
