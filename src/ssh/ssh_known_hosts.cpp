#include "ssh/ssh_known_hosts.h"

#include <fcntl.h>
#include <libssh2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/exceptions.h"
#include "common/server_vocabulary.h"
#include "platform/os_files.h"
#include "platform/ssh2_lib.h"

namespace orvik {

using namespace platform::ssh2_lib;

namespace {

std::mutex& FileLock() {
  static auto* m = new std::mutex;  // never freed: workers may outlive main()
  return *m;
}

std::string& OverridePath() {
  static auto* p = new std::string;
  return *p;
}

int KeyTypeOf(const std::string& blob) {
  if (blob.size() < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) << 24 |
                            static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  if (len > blob.size() - 4) return 0;
  const std::string name = blob.substr(4, len);
  if (name == "ssh-rsa") return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  if (name == "ssh-dss") return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
  if (name == "ecdsa-sha2-nistp256") return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
  if (name == "ecdsa-sha2-nistp384") return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
  if (name == "ecdsa-sha2-nistp521") return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
  if (name == "ssh-ed25519") return LIBSSH2_KNOWNHOST_KEY_ED25519;
  return 0;
}

std::string TooLargeText() {
  return "it is larger than " + std::to_string(kSshMaxKnownHostsBytes) + " bytes";
}

// The file's text; empty when there is none yet. False, with why, when it cannot be read, is
// not a regular file (a link under the name is refused, not followed) or passes the bound (it
// is not read then; one that grows while read stops at the bound).
bool ReadKnownHostsText(const std::string& file, std::string& text, std::string& why) {
  text.clear();
  why.clear();
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && static_cast<std::uintmax_t>(st.st_size) > kSshMaxKnownHostsBytes) {
    why = TooLargeText();
    ok = false;
  }
  char buf[8192];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kSshMaxKnownHostsBytes) {
      why = TooLargeText();
      ok = false;
    }
  }
  close(fd);
  if (!ok) text.clear();
  return ok;
}

// Every pinned key as the file's lines.
bool KnownHostsLines(LIBSSH2_KNOWNHOSTS* hosts, std::string& lines) {
  std::vector<char> buf(4096);
  libssh2_knownhost* prev = nullptr;
  libssh2_knownhost* entry = nullptr;
  while (libssh2_knownhost_get(hosts, &entry, prev) == 0) {
    std::size_t len = 0;
    int r;
    while ((r = libssh2_knownhost_writeline(hosts, entry, buf.data(), buf.size(), &len,
                                            LIBSSH2_KNOWNHOST_FILE_OPENSSH)) ==
               LIBSSH2_ERROR_BUFFER_TOO_SMALL &&
           buf.size() < 65536)
      buf.resize(buf.size() * 2);
    if (r != 0) return false;
    lines.append(buf.data(), len);
    prev = entry;
  }
  return true;
}

struct TSessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
struct TKnownFree {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};

}  // namespace

void InitLibSsh2() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string SshKnownHostsFile() {
  std::lock_guard<std::mutex> g(FileLock());
  if (!OverridePath().empty()) return OverridePath();
  return DataFolder() + "ssh_known_hosts";
}

void SetSshKnownHostsFile(const std::string& path) {
  std::lock_guard<std::mutex> g(FileLock());
  OverridePath() = path;
}

void CheckPinnedHostKey(const std::string& host, std::uint16_t port, const std::string& keyBlob) {
  const std::string file = SshKnownHostsFile();
  const int keyType = KeyTypeOf(keyBlob);
  if (keyType == 0) throw EOrvikError("Host key type is not supported");
  InitLibSsh2();
  std::lock_guard<std::mutex> g(FileLock());
  std::unique_ptr<LIBSSH2_SESSION, TSessionFree> session(libssh2_session_init());
  if (!session) throw EOrvikError("Cannot check the host key: libssh2 session failed");
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, TKnownFree> hosts(libssh2_knownhost_init(session.get()));
  if (!hosts) throw EOrvikError("Cannot check the host key: libssh2 known hosts failed");
  std::string text, why;
  if (!ReadKnownHostsText(file, text, why))
    throw EOrvikError("Cannot read the known hosts file " + file + (why.empty() ? "" : ": " + why));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (libssh2_knownhost_readline(hosts.get(), text.data() + at, end - at,
                                   LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
      throw EOrvikError("Cannot read the known hosts file " + file);
    at = end;
  }
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType;
  const int r = libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, keyBlob.data(),
                                         keyBlob.size(), mask, nullptr);
  const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  if (r == LIBSSH2_KNOWNHOST_CHECK_MATCH) return;
  if (r == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
    throw EOrvikError("Host key of " + name + " does not match the key pinned in " + file);
  if (r != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
    throw EOrvikError("Cannot check the host key of " + name + " against " + file);
  const std::string failed = "Cannot pin the host key of " + name + " in " + file;
  if (libssh2_knownhost_addc(hosts.get(), name.c_str(), nullptr, keyBlob.data(), keyBlob.size(),
                             nullptr, 0, mask, nullptr) != 0)
    throw EOrvikError(failed);
  std::string lines;
  if (!KnownHostsLines(hosts.get(), lines)) throw EOrvikError(failed);
  if (lines.size() > kSshMaxKnownHostsBytes)
    throw EOrvikError(failed + ": the file would be larger than " +
                      std::to_string(kSshMaxKnownHostsBytes) + " bytes");
  // The whole file is written anew and must be on disk before the login goes on: a pin that
  // was not kept would let the next run trust any key.
  std::string error;
  if (!platform::WriteFileReplacing(file, lines, error)) throw EOrvikError(failed + ": " + error);
}

}  // namespace orvik
