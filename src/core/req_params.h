// Parameter blocks that many requests share: the credential block for reaching files and
// services of another machine, the escape of reply values, and the text of a system error
// code for replies. Also two process-wide objects of the handlers: the words of the
// service-control modes and the lock around database logins that must not run in parallel.
// (The SNMP block of requests is read by snmp/snmp_params.h.)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik {

// Connects a network path as a user and returns the system's error code of the last attempt
// (0 on success). The host-test layer installs it at start-up; without one nothing is
// connected and the code is 50 (not supported).
using TConnectShareFunc =
    std::function<uint32_t(const std::u16string& path, const std::u16string& user,
                           const std::u16string& password, bool force)>;
void SetConnectShareHandler(TConnectShareFunc handler);

// Reads the five credential lines from line n (user, password, domain, network path,
// reconnect flag) and connects the path (or defaultPath when the line is empty) as that
// user, qualified with the domain where it names another machine's account. user and
// password are what the handler puts into its host record; both stay empty when the user
// line is empty, and user stays empty when no path remains.
void ParseConnectAs(std::string_view params, int n, std::string& user, std::string& password,
                    const std::u16string& defaultPath);

// The system's text for an error code, escaped for a reply.
std::string SysErrorReply(uint32_t code);

// The word of a service-control mode 0 to 3 ("stopped", "started", "restarted", "restarted");
// empty for other modes.
const std::string& ServiceControlWord(int mode);

// Taken around database logins that must not run in parallel.
std::mutex& DbLoginLock();

}  // namespace orvik
