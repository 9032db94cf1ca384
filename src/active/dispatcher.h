// The request dispatcher of the active agent's links: the name tables' parsers for test and
// action requests, and the hooks through which the dispatcher reaches the upload of a new
// program. TVRClient::DispatchRequest itself is defined in dispatcher.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvik {

class TVRClient;

// Reads the "TESTWrap1" header: request id, host address and test name. Returns the test code,
// -1 for an unknown name that starts "TEST-" or "TEST_", or -2 when the header is not a test
// request. Unless -2, the header and the name line are removed from params.
int ParseTestRequest(std::string& params, std::string& name, std::int32_t& requestId,
                     std::uint32_t& host);

// Reads the six "ACTWrap1" header lines. Returns the action code, -1 for an unknown name that
// starts "ACT-", or -2 for a malformed header. Unless -2, the six lines are removed.
int ParseActionRequest(std::string& params, std::int32_t& id1, std::int32_t& id2, std::int32_t& id3,
                       std::string& displayName, bool& flag);

// Starts an upload of the program ("UpgradeCode") or of the configuration program
// ("UpgradeOrvikCfg") on a link; returns the direct reply. Without a handler set here the
// built-in upload (core/upgrade.h) runs.
using TUpgradeStarter = std::function<std::string(TVRClient& link, const std::string& command,
                                                  const std::string& params)>;
void SetUpgradeStarter(TUpgradeStarter starter);

}  // namespace orvik
