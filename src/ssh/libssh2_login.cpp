#include "ssh/libssh2_login.h"

#include "platform/ssh2_lib.h"
#include "ssh/ssh_known_hosts.h"

namespace orvik {

using namespace platform::ssh2_lib;

TLibSsh2Login::TLibSsh2Login(const std::string& host, int port, const std::string& user,
                             const std::string& password, int timeoutSeconds, const char* banner)
    : FSock(TSyncSocket::kSockStream, true) {
  InitLibSsh2();
  FSock.Connect(host, static_cast<std::uint16_t>(port), kFamilyAny, timeoutSeconds * 1000);
  FSession.reset(libssh2_session_init());
  if (!FSession) throw EOrvikError("Cannot create the SSH session");
  LIBSSH2_SESSION* s = FSession.get();
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, timeoutSeconds * 1000L);
  // libssh2 appends the line end itself.
  if (banner) libssh2_session_banner_set(s, banner);
  if (libssh2_session_handshake(s, FSock.Socket()) != 0)
    throw EOrvikError(LastError("SSH handshake failed"));
  std::size_t keyLen = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s, &keyLen, &keyType);
  if (!key) throw EOrvikError(LastError("No host key"));
  // Before any credential leaves: the key must be the pinned one.
  CheckPinnedHostKey(host, static_cast<std::uint16_t>(port), std::string(key, keyLen));
  if (libssh2_userauth_password(s, user.c_str(), password.c_str()) != 0)
    throw ESshLoginRefused(LastError("Authentication failed"));
}

TLibSsh2Login::~TLibSsh2Login() {
  if (FSession && libssh2_userauth_authenticated(FSession.get()))
    libssh2_session_disconnect(FSession.get(), "end");
}

std::string TLibSsh2Login::LastError(const char* fallback) const {
  char* msg = nullptr;
  int len = 0;
  if (FSession) libssh2_session_last_error(FSession.get(), &msg, &len, 0);
  if (msg && len > 0) return std::string(msg, static_cast<std::size_t>(len));
  return fallback;
}

}  // namespace orvik
