// The SSH engine's client socket: connects, exchanges identification lines, creates the
// session of the server's protocol, feeds it the received bytes until the user is logged in,
// runs one command and collects its output and exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/sync_socket.h"
#include "ssh/ssh_packets.h"
#include "ssh/ssh_session.h"

namespace orvik {

// Errors of the client socket. Codes and texts:
//   -5 "Init error", -4 "Protocol error", -3 "SSH Protocol version is not supported",
//   -2 "Your username or password is incorrect", -1 "User name is required",
//   0 "Connection refused by server".
class EZtSSHError : public EOrvikError {
 public:
  EZtSSHError(int libError, const std::string& description);
  int SSHLibError;
};

enum class TSSHSockState { dsBeforeSession, dsSockVersion, dsSockSession };

using TSSHLog = std::function<void(const std::string& line)>;

// The protocol a server's identification line asks for: 2 for "SSH-2." and "SSH-1.99", 1 for
// other "SSH-1." lines, -1 for anything else.
int ParseProtocolVersion(const std::string& line);

class TZtSSHSock : public TSyncSocket, public TSSHSocketLink {
 public:
  TZtSSHSock(const std::string& targetHost, std::uint16_t targetPort);
  ~TZtSSHSock() override;

  void Login();
  void ExecuteSSHCommand(const std::string& sshCommand);
  void SSHDisconnect();

  bool IsLoggedIn() const { return FIsLoggedIn; }
  int cmdExitCode() const { return FCMDExitCode; }
  const std::string& cmdOutput() const { return FCMDOutput; }
  std::uint32_t ConnectionTimeout() const { return FReadTimeout; }
  void SetConnectionTimeout(std::uint32_t ms) { FReadTimeout = ms; }
  int ProtocolVersion() const { return protocolVersion; }
  const std::string& ProtocolString() const { return protocolString; }
  TSSHSession* Session() const { return session.get(); }

  TSSHLog onLog;
  std::string sshuser, sshpass;

  // Session link.
  int MySend(const std::uint8_t* data, int len) override;
  void AddData(const std::uint8_t* data, int len) override;
  void SetExitCode(int code) override { FCMDExitCode = code; }
  void DoTriggerSSHSessionConnected(int error) override;
  void DoTriggerSSHCommandExecuted(int error) override;
  void CheckHostKey(const std::string& keyBlob) override;

  // Longest first line a server may send; a longer one is not an identification line.
  static constexpr int kMaxPreambleBytes = 16384;

 private:
  // Each wait for the server gets the time-out; until the login, the work on what it brought
  // (the host-key check above all) counts against the same time-out, and once that has passed
  // the login ends (code -4) before any credential is given out.
  void CheckWaitNotOver() const;
  void ProcessState(std::uint32_t timeout);
  void ReadIdentification();
  void ProcessPackets();
  void WriteLog(const std::string& text) {
    if (onLog) onLog(text);
  }

  std::string FMainHost;
  std::uint16_t FMainPort;
  TSSHBuffer InternalBuf;
  TSSHSockState state = TSSHSockState::dsBeforeSession;
  std::uint32_t FReadTimeout = 5000;
  bool FIsLoggedIn = false;
  bool FIsExecuted = false;
  int protocolVersion = 0;
  std::string protocolString;
  std::string FCMDOutput;
  int FCMDExitCode = 0;
  int fNullLenCounter = 0;
  bool FirstPass = true;
  std::unique_ptr<TSSHSession> session;
  std::string pendingAfterLine;  // bytes that followed the identification line
  std::uint32_t FWaitTimeout = 0;
  std::chrono::steady_clock::time_point FWaitEnd = std::chrono::steady_clock::time_point::max();
};

}  // namespace orvik
