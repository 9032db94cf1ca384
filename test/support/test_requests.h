// Sending one test request from the fake server to a connected active agent and waiting for its
// result.
#pragma once

#include <chrono>
#include <string>

#include "peer/peer_server.h"

namespace orvik::test {

// Sends "TESTWrap1" with the id, test name and parameters and returns the reply of the result
// with that id, without the "201" line and address that tests of the local machine put first;
// "(no result)" when none came in time.
inline std::string RunTestRequest(peer::PeerServer& server, int id, const std::string& name,
                                  const std::string& params,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::size_t from = server.Messages().size();
  if (!server.Send(peer::TestRequest(id, 0, name, params))) return "(not sent)";
  auto message = server.WaitMessage(
      [id](const std::string& m) {
        auto decoded = peer::DecodeTestResult(m);
        return decoded && decoded->id == id;
      },
      timeout, from);
  if (!message) return "(no result)";
  std::string reply = peer::DecodeTestResult(message->text)->reply;
  if (reply.rfind("201\n", 0) == 0) {
    std::size_t lf = reply.find('\n', 4);
    if (lf != std::string::npos) reply = reply.substr(lf + 1);
  }
  return reply;
}

}  // namespace orvik::test
