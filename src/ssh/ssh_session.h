// Sessions and channels of the SSH engine: one connection's protocol state above the packet
// layer (reader, writer, key exchange, authentication, current ciphers and MACs, channels), for
// either protocol version. The socket feeds a session the received bytes and is told back when
// the login is complete, when output and the exit code arrive and when the command has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ssh/ssh_packets.h"

namespace orvik {

class TSSHSession;
class TSSHAUTH;
class TSSHCipher;
class TSSH2MAC;
class TSSH2DHGSHA1Kex;
class TSSH1Kex;

using TAuthPrompt = std::function<void(TSSHSession& session, std::string& text, bool& canceled)>;
using TSSHSessionLog = std::function<void(const std::string& line)>;
using TSSHChannelOnData = std::function<void(const std::uint8_t* data, int len)>;
using TSSHChannelOnExitCode = std::function<void(int code)>;

// What a session needs of the socket that owns it.
class TSSHSocketLink {
 public:
  virtual ~TSSHSocketLink() = default;
  virtual int MySend(const std::uint8_t* data, int len) = 0;
  virtual void AddData(const std::uint8_t* data, int len) = 0;
  virtual void SetExitCode(int code) = 0;
  virtual void DoTriggerSSHSessionConnected(int error) = 0;
  virtual void DoTriggerSSHCommandExecuted(int error) = 0;
  // Checks the server's host key (its public key blob in the second protocol's form) against
  // the pinned keys; raises when it does not match. Called before any credential is sent.
  virtual void CheckHostKey(const std::string& keyBlob) = 0;
};

class TSSHChannel {
 public:
  explicit TSSHChannel(TSSHSession& session) : Session(session), OutBuffer(1000) {}
  virtual ~TSSHChannel() = default;
  virtual void Send(const std::uint8_t* data, int len);
  virtual void SendDefer(const std::uint8_t* data, int len) { OutBuffer.Add(data, len); }
  virtual void Flush() {}

  TSSHSession& Session;
  TSSHBuffer OutBuffer;
  TSSHChannelOnData OnDataAvalible = [](const std::uint8_t*, int) {};
  TSSHChannelOnExitCode OnExitCode;
};

class TSSH2Channel : public TSSHChannel {
 public:
  TSSH2Channel(TSSHSession& session, int localId, int localWindow, int localMaxPkt);
  void Flush() override;

  TSSHChannelOnData OnExtDataAvalible = [](const std::uint8_t*, int) {};
  std::int32_t RemoteWinSize = 1000;
  std::int32_t LocalWinSize;
  std::int32_t RemoteMaxPkt = 0;
  std::int32_t LocalMaxPkt;
  std::int32_t LocalChannelID;
  std::int32_t RemoteChannelID = 0;
};

class TSSH1Channel : public TSSHChannel {
 public:
  using TSSHChannel::TSSHChannel;
  void Send(const std::uint8_t* data, int len) override;
  void Flush() override;
};

class TSSHSession {
 public:
  TSSHSession();
  virtual ~TSSHSession();
  TSSHSession(const TSSHSession&) = delete;
  TSSHSession& operator=(const TSSHSession&) = delete;

  // Sends deferred bytes first, then data, through the socket.
  virtual void Write(const std::uint8_t* data, int len);
  void WriteDefer(const std::uint8_t* data, int len) { OutBuffer.Add(data, len); }
  virtual void OnPacket(TSSHPacketReceiver& packet) = 0;
  virtual void Disconnect(const std::string& reason) = 0;
  virtual void OnDisConnectHandler(int /*reason*/) { Closed = true; }
  virtual void ExecCMD(const std::string& command) = 0;
  virtual void ChangeWindowSize(int /*col*/, int /*row*/) {}
  virtual TSSHPacketSender& OutPacket() = 0;
  virtual TSSHPacketReceiver& InPacket() = 0;
  virtual int Protocol() const = 0;

  // Hands the received bytes in InBuffer to the packet reader.
  void OnData() { InPacket().OnData(InBuffer); }
  void Log(const std::string& line) {
    if (OnSessionLog) OnSessionLog(line);
  }
  void DoTriggerSSHSessionConnected(int error);
  // The prompts; false when the owner canceled. Without a prompt the text stays as it is.
  bool AskUser(std::string& user);
  bool AskPass(std::string& pass);

  TAuthPrompt OnUserPrompt, OnPassPrompt;
  TSSHSessionLog OnSessionLog;
  bool FExitCodeSet = false;
  bool Closed = false;
  TSSHBuffer InBuffer;
  TSSHBuffer OutBuffer;
  TSSHSocketLink* Sock = nullptr;
  TSSHChannel* MainChan = nullptr;
  // Current protection of each direction (owned by the key exchange); none at first.
  TSSHCipher* cscipher = nullptr;
  TSSHCipher* sccipher = nullptr;
  TSSH2MAC* cshmac = nullptr;
  TSSH2MAC* schmac = nullptr;
  std::uint32_t inseq = 0;
  std::uint32_t outseq = 0;
};

enum class TSSH2ServiceState { BEGIN_SERVICE2, REQPTY_SENT2, REQCMD_SENT2, SERVICE_OK2 };

class TSSH2Session : public TSSHSession {
 public:
  TSSH2Session();
  ~TSSH2Session() override;

  void OnPacket(TSSHPacketReceiver& packet) override;
  void Disconnect(const std::string& reason) override;
  void ExecCMD(const std::string& command) override;
  void ChangeWindowSize(int col, int row) override;
  TSSHPacketSender& OutPacket() override { return Out; }
  TSSHPacketReceiver& InPacket() override { return In; }
  int Protocol() const override { return 2; }

  // Appends a channel; "duplicate channel?" when one with its number is in the list.
  TSSH2Channel& AddChannel(std::unique_ptr<TSSH2Channel> chn);
  TSSH2Channel* FindChannel(int id);
  // Frees the channel; when none is left, disconnects with "session close".
  void CloseChannel(int chnid);
  std::size_t ChannelCount() const { return Channels.size(); }

  TSSH2ServiceState state = TSSH2ServiceState::BEGIN_SERVICE2;
  std::unique_ptr<TSSH2DHGSHA1Kex> KeyEx;
  std::unique_ptr<TSSHAUTH> Auth;
  std::string SessionID;

 private:
  void OwnPacket(TSSHPacketReceiver& packet);
  TSSH2PacketReceiver In;
  TSSH2PacketSender Out;
  std::vector<std::unique_ptr<TSSH2Channel>> Channels;
};

enum class TSSH1ServiceState { BEGIN_SERVICE, REQPTY_SENT, REQCMD_SENT, SERVICE_OK };

class TSSH1Session : public TSSHSession {
 public:
  TSSH1Session();
  ~TSSH1Session() override;

  void OnPacket(TSSHPacketReceiver& packet) override;
  void Disconnect(const std::string& reason) override;
  void ExecCMD(const std::string& command) override;
  TSSHPacketSender& OutPacket() override { return Out; }
  TSSHPacketReceiver& InPacket() override { return In; }
  int Protocol() const override { return 1; }

  TSSH1ServiceState SrvState = TSSH1ServiceState::BEGIN_SERVICE;
  std::unique_ptr<TSSH1Kex> KeyEx;
  std::unique_ptr<TSSHAUTH> Auth;

 private:
  void OwnPacket(TSSHPacketReceiver& packet);
  TSSH1PacketReceiver In;
  TSSH1PacketSender Out;
  std::unique_ptr<TSSH1Channel> Main;
};

}  // namespace orvik
