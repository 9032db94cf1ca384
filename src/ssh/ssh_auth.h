// Password authentication of the SSH engine. For the second protocol it also opens the session
// channel the command runs on and keeps answering window adjustments afterwards.
#pragma once

#include <string>

#include "ssh/ssh_packets.h"

namespace orvik {

class TSSHSession;
class TSSH2Session;
class TSSH1Session;

class TSSHAUTH {
 public:
  virtual ~TSSHAUTH() = default;
  // True when the packet was consumed here.
  virtual bool OnPacket(TSSHPacketReceiver& /*packet*/) { return false; }
  std::string user;
};

class TSSHPASSWDAUTH : public TSSHAUTH {
 public:
  std::string pass;
  int AuthTries = 0;
};

enum class TSSH2PASSWDAuthState {
  BEGIN_AUTH,
  AUTH_SRVREQ_SENT,
  AUTH_USERNAME_SENT,
  AUTH_PASS_SENT,
  AUTH_COMPLETE,
  CONN_LOOP
};

// Local channel number, window and maximum packet of the command's channel.
constexpr int kSshMainChannel = 0;
constexpr int kSshLocalWindow = 0x4000;
constexpr int kSshLocalMaxPacket = 0x4000;

class TSSH2PASSWDAUTH : public TSSHPASSWDAUTH {
 public:
  explicit TSSH2PASSWDAUTH(TSSH2Session& session) : Session(session) { AuthTries = 1; }
  bool OnPacket(TSSHPacketReceiver& packet) override;
  TSSH2PASSWDAuthState state = TSSH2PASSWDAuthState::BEGIN_AUTH;

 private:
  void SendPassword();
  void OpenMainChannel();
  TSSH2Session& Session;
};

enum class TSSH1PASSWDAuthState { BEFORE_AUTH, USER_SENT, PASS_SENT, AUTH_OK };

class TSSH1PASSWDAUTH : public TSSHPASSWDAUTH {
 public:
  explicit TSSH1PASSWDAUTH(TSSH1Session& session) : Session(session) { AuthTries = 3; }
  bool OnPacket(TSSHPacketReceiver& packet) override;
  TSSH1PASSWDAuthState state = TSSH1PASSWDAuthState::BEFORE_AUTH;

 private:
  TSSH1Session& Session;
};

}  // namespace orvik
