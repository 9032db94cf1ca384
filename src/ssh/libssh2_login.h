// A libssh2 session over a connection of its own, logged in with a password after the
// server's host key passed the pinned known-hosts rule. Used by the SSH command runner and the
// SFTP file check.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/zt_except.h"
#include "core/iplib.h"
#include "platform/ssh2_lib.h"

namespace orvik {

// The server refused the user name and password.
class ESshLoginRefused : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

class TLibSsh2Login {
 public:
  // Connects, agrees keys, checks the host key and logs in; every blocking step waits at most
  // timeoutSeconds. Throws EOrvikError with the library's text, ESshLoginRefused for a refused
  // password.
  TLibSsh2Login(const std::string& host, int port, const std::string& user,
                const std::string& password, int timeoutSeconds, const char* banner);
  ~TLibSsh2Login();  // says goodbye to the server, then frees the session and the connection
  TLibSsh2Login(const TLibSsh2Login&) = delete;
  TLibSsh2Login& operator=(const TLibSsh2Login&) = delete;

  LIBSSH2_SESSION* Session() const { return FSession.get(); }
  // The library's text of the last failure, or fallback.
  std::string LastError(const char* fallback) const;

 private:
  struct TSessionFree {
    void operator()(LIBSSH2_SESSION* s) const { platform::ssh2_lib::libssh2_session_free(s); }
  };
  TSyncSocket FSock;
  std::unique_ptr<LIBSSH2_SESSION, TSessionFree> FSession;
};

}  // namespace orvik
