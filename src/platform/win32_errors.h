// Error numbers of the system's network, registry and service calls that replies and callers
// branch on, with the system's texts for them.
//
// Most error numbers of this tree are errno values. The layers that stand in for share
// connections, services and remote calls hand out the system's own numbers instead, because
// callers test for them (a retry after 1203, a reconnect after 1219). The numbers in this table
// are all 50 or above; three of them (53, 67, 87) are also errno values, and for those this
// table's text wins: no file or socket call of ours yields EBADR, ENOLINK or EUSERS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::platform {

inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_NO_NET_OR_BAD_PATH = 1203;
inline constexpr uint32_t ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;

// The system's text of one of the numbers above (and a few neighbours); nothing for others.
std::optional<std::string> Win32ErrorText(uint32_t code);

}  // namespace orvik::platform
