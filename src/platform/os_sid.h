// Security identifiers for this machine's accounts, as event records carry them: users and
// groups are S-1-5-21-<three numbers from /etc/machine-id>-<uid or gid>, root is S-1-5-18 (the
// system account). Lookups name the account through the user and group databases.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvik::platform {

// Account kinds, in the system's numbering.
inline constexpr uint32_t SidTypeUser = 1;
inline constexpr uint32_t SidTypeGroup = 2;
inline constexpr uint32_t SidTypeWellKnownGroup = 5;
inline constexpr uint32_t SidTypeUnknown = 8;

// This machine's name (gethostname): the domain of its accounts and the computer of its events.
std::string LocalMachineName();

// The binary SID of a user id (root: S-1-5-18) or of a group id.
std::string UserSid(uid_t uid);
std::string GroupSid(gid_t gid);
// "S-1-5-18" and the like; empty when the bytes are not a valid SID.
std::string SidToText(const std::string& sid);
bool IsValidSid(const std::string& sid);
// The account of a SID: the system account, or a user (else a group) of this machine, whose
// domain is the host name. False for other SIDs.
bool LookupAccountSid(const std::string& sid, std::string& domain, std::string& account,
                      uint32_t& use);

}  // namespace orvik::platform
