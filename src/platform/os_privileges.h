// Privileges of the agent's own process. The system's shutdown privileges are one capability
// here: CAP_SYS_BOOT, which a process may switch on in its effective set when it is permitted.
#pragma once

#include <string>
#include <vector>

namespace orvik::platform {

// The capability behind a privilege name ("SeShutdownPrivilege" and
// "SeRemoteShutdownPrivilege"); -1 for names this system has no capability for.
int CapabilityOfPrivilege(const std::string& name);

// Switches a capability of the process's effective set on or off. True when the set now says
// so; switching on fails when the capability is not permitted.
bool SetEffectiveCapability(int capability, bool enable);

// Whether the process's capability bounding set holds the capability, named as setcap names it
// ("cap_sys_rawio"). Only such a capability can come from a program file's capabilities: the
// kernel refuses to start a file whose capabilities reach outside the set. True when it cannot
// be told.
bool CapabilityInBoundingSet(const std::string& name);

// Whether the process holds the capability, named as setcap names it, in its effective set: the
// set the kernel checks, which a capability raised as ambient or given by the program file
// reaches at the start.
bool HoldsCapability(const std::string& name);

// The capabilities a setcap command for a program file names so that the file gains the
// capabilities, named as setcap names them, and keeps those its permitted set already carries
// (setcap replaces the whole set): in the order of their numbers, joined by commas
// ("cap_net_raw,cap_sys_rawio"). The given ones alone when the file carries none or cannot be
// read.
std::string FileCapabilitiesWith(const std::string& path, const std::vector<std::string>& names);

// FileCapabilitiesWith for a process that does not run as root, so that the program file given
// the capabilities still starts and keeps every right the process holds: it names as well those
// the process holds as ambient ones (a program file with capabilities ends the ambient set at
// its start), and of them all only those the process's bounding set holds or granted names (the
// grants the command is meant to follow), since the kernel refuses to start a file whose
// capabilities reach outside the set.
std::string FileCapabilitiesWithin(const std::string& path, const std::vector<std::string>& names,
                                   const std::vector<std::string>& granted);

// Whether the process runs with no_new_privs (set by a systemd unit's NoNewPrivileges=yes or a
// container's no-new-privileges, and kept across every exec): a program started under it gains
// from its file only capabilities that the process starting it held in its permitted set. False
// when it cannot be told.
bool RunsWithNoNewPrivs();

}  // namespace orvik::platform
