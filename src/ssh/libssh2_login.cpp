#include "ssh/libssh2_login.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/ssh2_lib.h"
#include "ssh/ssh_known_hosts.h"

namespace orvik {

using namespace platform::ssh2_lib;

TLibSsh2Login::TLibSsh2Login(const std::string& host, int port, const std::string& user,
                             const std::string& password, int timeoutSeconds, const char* banner)
    : FTimeoutSeconds(std::max(timeoutSeconds, 1)),
      FDeadline(TClock::now() + std::chrono::seconds(FTimeoutSeconds)),
      FSock(TSyncSocket::kSockStream, true) {
  InitLibSsh2();
  FSock.Connect(host, static_cast<std::uint16_t>(port), kFamilyAny, FTimeoutSeconds * 1000);
  FSession.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, this));
  if (!FSession) throw EOrvikError("Cannot create the SSH session");
  LIBSSH2_SESSION* s = FSession.get();
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Recv));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Send));
  libssh2_session_set_blocking(s, 1);
  // libssh2 appends the line end itself.
  if (banner) libssh2_session_banner_set(s, banner);
  if (libssh2_session_handshake(Session(), FSock.Socket()) != 0)
    throw EOrvikError(LastError("SSH handshake failed"));
  std::size_t keyLen = 0;
  int keyType = 0;
  const char* key = libssh2_session_hostkey(s, &keyLen, &keyType);
  if (!key) throw EOrvikError(LastError("No host key"));
  // Before any credential leaves: the key must be the pinned one, and the deadline must not
  // have passed meanwhile (the check reads and may write the known-hosts file).
  CheckPinnedHostKey(host, static_cast<std::uint16_t>(port), std::string(key, keyLen));
  if (Expired()) {
    FTimedOut = true;
    throw EOrvikError(LastError(""));
  }
  if (libssh2_userauth_password(Session(), user.c_str(), password.c_str()) != 0) {
    if (TimedOut()) throw EOrvikError(LastError(""));
    throw ESshLoginRefused(LastError("Authentication failed"));
  }
}

TLibSsh2Login::~TLibSsh2Login() {
  if (FSession && libssh2_userauth_authenticated(FSession.get()))
    libssh2_session_disconnect(Session(), "end");
}

void TLibSsh2Login::Arm() const {
  // libssh2 bounds each call's waits by its time-out; it gets what is left of the deadline, at
  // least 1 ms (0 would mean no bound).
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - TClock::now()).count();
  libssh2_session_set_timeout(FSession.get(), std::max<long>(static_cast<long>(left), 1));
}

bool TLibSsh2Login::Expired() const { return TClock::now() >= FDeadline; }

bool TLibSsh2Login::TimedOut() const {
  // libssh2 counts its waits in whole seconds and may give up a little before the deadline.
  return FTimedOut || Expired() ||
         (FSession && libssh2_session_last_errno(FSession.get()) == LIBSSH2_ERROR_TIMEOUT);
}

std::string TLibSsh2Login::LastError(const char* fallback) const {
  if (FBannerTooLong)
    return "The SSH server sent more than " + std::to_string(kSshMaxBannerLines) + " lines or " +
           std::to_string(kSshMaxBannerBytes) + " bytes before its identification line";
  if (TimedOut())
    return "The SSH session did not end within its time-out of " + std::to_string(FTimeoutSeconds) +
           " s";
  char* msg = nullptr;
  int len = 0;
  if (FSession) libssh2_session_last_error(FSession.get(), &msg, &len, 0);
  if (msg && len > 0) return std::string(msg, static_cast<std::size_t>(len));
  return fallback;
}

bool TLibSsh2Login::CountBanner(const char* data, std::size_t n) {
  static constexpr std::string_view kIdent = "SSH-";
  for (std::size_t i = 0; i < n && !FIdentified; ++i) {
    if (data[i] == '\n') {
      if (FLineStart == kIdent) {
        FIdentified = true;
        break;
      }
      ++FBannerLines;
      FBannerBytes += FLineBytes + 1;
      FLineBytes = 0;
      FLineStart.clear();
    } else {
      ++FLineBytes;
      if (FLineStart.size() < kIdent.size()) FLineStart += data[i];
    }
    // The line being read counts once it cannot be the identification line any more.
    const bool mayIdentify = kIdent.substr(0, FLineStart.size()) == FLineStart;
    const std::size_t before = FBannerBytes + (mayIdentify ? 0 : FLineBytes);
    if (FBannerLines > kSshMaxBannerLines ||
        before > static_cast<std::size_t>(kSshMaxBannerBytes)) {
      FBannerTooLong = true;
      return false;
    }
  }
  return true;
}

ssize_t TLibSsh2Login::Recv(libssh2_socket_t fd, void* buffer, size_t length, int flags,
                            void** abstract) {
  auto* self = static_cast<TLibSsh2Login*>(*abstract);
  if (self->FBannerTooLong) return -EPROTO;
  if (self->Expired()) {
    self->FTimedOut = true;
    return -ETIMEDOUT;
  }
  const ssize_t n = ::recv(fd, buffer, length, flags | MSG_DONTWAIT);
  if (n < 0) return -errno;
  if (n > 0 && !self->FIdentified &&
      !self->CountBanner(static_cast<const char*>(buffer), static_cast<std::size_t>(n)))
    return -EPROTO;
  return n;
}

ssize_t TLibSsh2Login::Send(libssh2_socket_t fd, const void* buffer, size_t length, int flags,
                            void** abstract) {
  auto* self = static_cast<TLibSsh2Login*>(*abstract);
  if (self->Expired()) {
    self->FTimedOut = true;
    return -ETIMEDOUT;
  }
  const ssize_t n = ::send(fd, buffer, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  return n < 0 ? -errno : n;
}

}  // namespace orvik
