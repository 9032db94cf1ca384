// Pinned SSH host keys: one known-hosts file (OpenSSH format) in the data folder, its lines read
// and written through libssh2's known-hosts functions. The first contact with a server pins its
// key; a later key of the same type that differs fails before any credential is sent. The file
// is never read or written through a link: a new pin writes the whole file to a new temporary
// file and renames it over the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik {

// The largest known-hosts file that is read or written. Checks read the whole file under one
// lock, so a larger one is refused rather than read: its size would hold every SSH check.
inline constexpr std::size_t kSshMaxKnownHostsBytes = 1 << 20;

// DataFolder() + "ssh_known_hosts", unless a test set another file.
std::string SshKnownHostsFile();
// Replaces the file (tests); empty restores the default.
void SetSshKnownHostsFile(const std::string& path);

// Checks a host key blob (the second protocol's public key form) for host:port. Pins it when
// the server has no key of that type yet; raises EOrvikError when it differs from the pinned
// one ("Host key of H does not match the key pinned in FILE"), cannot be checked, or cannot be
// pinned because the file cannot be written in full. A file larger than kSshMaxKnownHostsBytes
// is not read ("Cannot read the known hosts file FILE: it is larger than N bytes"), and a new pin
// that would make it larger is not written.
void CheckPinnedHostKey(const std::string& host, std::uint16_t port, const std::string& keyBlob);

// Starts libssh2 once per process.
void InitLibSsh2();

}  // namespace orvik
