// A libssh2 session over a connection of its own, logged in with a password after the
// server's host key passed the pinned known-hosts rule. Used by the SSH command runner and the
// SFTP file check.
//
// The whole session keeps one deadline, the time-out from the start of the connect: the
// session's own socket functions refuse to receive or send once it has passed, and every wait
// inside libssh2 is bounded by what is left of it. A server that keeps sending without ever
// finishing its identification line (the library reads it one byte at a time and never waits
// while bytes come) therefore ends with the deadline, and sooner with the banner bound: at most
// kSshMaxBannerLines lines and kSshMaxBannerBytes bytes (line ends included) before the
// identification line. No credential is sent once the deadline has passed.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "core/sync_socket.h"
#include "platform/ssh2_lib.h"

namespace orvik {

inline constexpr int kSshMaxBannerLines = 50;
inline constexpr int kSshMaxBannerBytes = 16384;

// The server refused the user name and password.
class ESshLoginRefused : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

class TLibSsh2Login {
 public:
  // Connects, agrees keys, checks the host key and logs in, all within timeoutSeconds from now;
  // the deadline also bounds what the caller does with Session() afterwards. Throws EOrvikError
  // with the library's text (or the deadline's or the banner bound's), ESshLoginRefused for a
  // refused password.
  TLibSsh2Login(const std::string& host, int port, const std::string& user,
                const std::string& password, int timeoutSeconds, const char* banner);
  ~TLibSsh2Login();  // says goodbye to the server, then frees the session and the connection
  TLibSsh2Login(const TLibSsh2Login&) = delete;
  TLibSsh2Login& operator=(const TLibSsh2Login&) = delete;

  // Bounds the waits of the next libssh2 call by what is left of the deadline; each call on the
  // session or its channels is armed first.
  void Arm() const;
  // The session, armed.
  LIBSSH2_SESSION* Session() const {
    Arm();
    return FSession.get();
  }
  // The deadline has passed.
  bool Expired() const;
  // Why the session failed: the deadline or the banner bound when one of them ended it, else
  // the library's text of the last failure, or fallback.
  std::string LastError(const char* fallback) const;

 private:
  using TClock = std::chrono::steady_clock;
  struct TSessionFree {
    void operator()(LIBSSH2_SESSION* s) const { platform::ssh2_lib::libssh2_session_free(s); }
  };
  static ssize_t Recv(libssh2_socket_t fd, void* buffer, size_t length, int flags, void** abstract);
  static ssize_t Send(libssh2_socket_t fd, const void* buffer, size_t length, int flags,
                      void** abstract);
  // The deadline ended the session: it has passed, a socket function refused for it, or
  // libssh2 gave up waiting.
  bool TimedOut() const;
  // Follows the bytes before the identification line; false once they pass the bound.
  bool CountBanner(const char* data, std::size_t n);

  int FTimeoutSeconds;
  TClock::time_point FDeadline;
  bool FTimedOut = false;
  // The banner: whether the identification line has been read, the lines before it and their
  // bytes (line ends included), the bytes and the first four characters of the current line,
  // and whether the bound was passed.
  bool FIdentified = false;
  int FBannerLines = 0;
  std::size_t FBannerBytes = 0;
  std::size_t FLineBytes = 0;
  std::string FLineStart;
  bool FBannerTooLong = false;
  TSyncSocket FSock;
  std::unique_ptr<LIBSSH2_SESSION, TSessionFree> FSession;
};

}  // namespace orvik
