// The SSH command runner: logs in with a user name and password, runs one command and returns
// its exit code and output. Engine value 0 uses the program's own SSH client; any other value
// the libssh2 client.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

// Identification the libssh2 client sends.
inline constexpr const char* kLibSshClientVersion = "SSH-2.0-ZT_SSH1286";
// Longest output a run collects.
inline constexpr int kSshMaxOutput = 1000000;
// Time-out of the libssh2 client, in seconds, when the request gives none.
inline constexpr int kLibSshDefaultTimeout = 15;

// The libssh2 client's time-out in seconds for a request's time-out in ms: above 1000 the
// whole seconds, 1 to 1000 one second, 0 or less the default.
int LibSshTimeoutSeconds(int timeoutMs);

// True when the output was taken (exitCode and output set, error empty); false with error set.
bool RunSshCommand(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& command, int port, int timeoutMs, int engine, int& exitCode,
                   std::string& output, std::string& error);

}  // namespace orvik
