// Share connections, privileges, shutdown and registry reads of the host tests, and the
// registry test "TEST-Reg".
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// Connects a machine or network path as a user; the system's result code (0 connected).
// A path below a share that does not exist (1203, or 267 for a file) is tried again as the
// share; with the reconnect flag a connection of another account (1219) is dropped first and
// the connection made again.
uint32_t ConnectShare(const std::u16string& target, const std::u16string& user,
                      const std::u16string& password, bool reconnect);

// Switches a privilege of the agent's process on or off; false when this system has no such
// privilege, the machine is another one, or the change is refused.
bool EnablePrivilege(const std::string& machine, const std::string& privilege, bool enable);

// Shutdown kinds: 0 log off, 1 restart, 2 shut down, 3 power off. Runs the configured command
// of the kind (never through a shell), with the force option added when asked. False with the
// error text when the kind has no command, is unknown, or the command fails.
bool ShutdownLocal(int kind, bool force, std::string& error);
// Asks another machine to shut down through the configured command template; without one,
// false with "Platform is not Windows NT".
bool ShutdownRemote(const std::string& machine, const std::string& message, int timeoutSeconds,
                    bool reboot, bool force, std::string& error);

// Reply data types of a registry value: 0 unknown or absent, 1 string, 2 expandable string,
// 3 integer, 4 binary.
// Reads one value of this or another machine's registry ("" and "localhost" are this one);
// true when a value of a known type was read. Texts come back in the ANSI code page.
bool ReadRegistryValue(const std::string& host, uint32_t rootKey, const std::string& keyPath,
                       const std::string& valueName, bool view64, std::string& value, int& dataType,
                       std::string& error);
// Whether a key of this or another machine's registry can be opened; a key that does not open
// gives false with an empty error, a machine that cannot be reached false with the error. The
// management layer's checks use it in place of their own probe, which reaches this machine only.
bool HostRegistryKeyExists(const std::string& host, uint32_t rootKey, const std::string& keyPath,
                           bool view64, std::string& error);

// "TEST-Reg".
void HandleReg(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
