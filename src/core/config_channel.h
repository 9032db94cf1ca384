// The exchange between an agent and the configuration program in the same folder.
//
// The agent binds a Unix datagram socket in its program folder, named after its message
// ("ActiveOrvikAgentMessage" or "OrvikAgentMessage", the part of AgentMessageName() before the
// folder): because the socket lies in the folder, only programs of the same installation meet.
//
// Datagrams (all integers 32-bit little-endian):
//   message  code, parameter                            8 bytes
//   data     data identifier, data length, the data     8 + length bytes
// Messages to the agent: 3 close the agent (windowed), 4 the configuration program announces
// itself (the agent answers at the datagram's sender address, which must therefore be bound; the
// parameter is not used), 5 reload the settings file. Any other size or code is ignored.
// Data from the agent: the 368-byte status record with identifier 257 (answer to code 4) or 259
// (status refresh), sent to the address remembered from the last code 4.
// Broadcasts from the agent (272 started or window shown, 273 stopped or window closed, 260
// settings changed; parameter 0): sent to the remembered address and to every socket in the
// program folder named after the message followed by "." and any text, for programs that want
// to hear them before they announce themselves.
// Only datagrams from a process of the same user or of root are heeded (SCM_CREDENTIALS). Sends
// never wait: a receiver whose queue is full loses that datagram.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvik {

inline constexpr std::int32_t kCfgMsgClose = 3;
inline constexpr std::int32_t kCfgMsgAnnounce = 4;
inline constexpr std::int32_t kCfgMsgReload = 5;
inline constexpr std::int32_t kCfgMsgStarted = 272;
inline constexpr std::int32_t kCfgMsgStopped = 273;
inline constexpr std::int32_t kCfgMsgSettingsChanged = 260;
inline constexpr std::int32_t kCfgDataAnswer = 257;
inline constexpr std::int32_t kCfgDataRefresh = 259;

// One heeded message and who sent it (the raw socket address; empty when the sender is unbound).
struct TCfgMessage {
  std::int32_t Code = 0;
  std::int32_t Param = 0;
  std::string Sender;
  uid_t SenderUid = 0;
};

std::string EncodeCfgMessage(std::int32_t code, std::int32_t param);
std::string EncodeCfgData(std::int32_t id, const void* data, std::size_t size);
// False for a datagram that is not exactly 8 bytes.
bool DecodeCfgMessage(const std::string& datagram, std::int32_t& code, std::int32_t& param);

// The part of AgentMessageName() before the program folder.
std::string AgentMessageBaseName();

class TCfgChannel {
 public:
  TCfgChannel() = default;
  ~TCfgChannel();
  TCfgChannel(const TCfgChannel&) = delete;
  TCfgChannel& operator=(const TCfgChannel&) = delete;

  // Binds folder + baseName. A socket file left by an agent that is gone is replaced; one that a
  // live process still receives on is not, and the open fails with InUse() set. False with
  // Error() set.
  bool Open(const std::string& folder, const std::string& baseName);
  // An unbound socket for folder + baseName that only sends (broadcasts and data): for a second
  // agent of the same folder, whose configuration program talks to the first one.
  bool OpenSendOnly(const std::string& folder, const std::string& baseName);
  // Stops the reader, closes the socket and removes its file (a bound socket's only).
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  bool Receiving() const { return FFd >= 0 && FBound; }
  bool InUse() const { return FInUse; }
  const std::string& Path() const { return FPath; }
  const std::string& Error() const { return FError; }

  // Starts the reader thread; each heeded message goes to onMessage in that thread.
  void StartReceiving(std::function<void(const TCfgMessage&)> onMessage);

  // The configuration program's address (from code 4); empty: none known.
  void SetConfigAddress(const std::string& address);
  std::string ConfigAddress() const;

  // Sends data to the configuration program; false when none is known or the send failed.
  bool SendToConfig(std::int32_t id, const void* data, std::size_t size);
  // Posts a message to the configuration program and to the folder's listeners.
  void Broadcast(std::int32_t code, std::int32_t param);

 private:
  bool SendTo(const std::string& address, const std::string& datagram);
  void ReaderLoop();

  int FFd = -1;
  bool FBound = false;
  bool FInUse = false;
  int FWake[2] = {-1, -1};
  std::string FFolder;
  std::string FBaseName;
  std::string FPath;
  std::string FError;
  std::thread FReader;
  std::function<void(const TCfgMessage&)> FOnMessage;
  mutable std::mutex FLock;
  std::string FConfigAddress;
};

// The process-wide channel of the agent (never freed).
TCfgChannel& CfgChannel();

// Opens the process-wide channel in the program folder (AgentMessageName() of the settings
// layout in use) and installs the status-record sender and the settings-change notifier on it.
// Returns the message identifier (non-zero), or 0 when no socket can be had. When another live
// agent of the same folder receives on the socket, the message still counts as registered (as
// every program gets the same registered message): this agent's channel then only sends.
std::uint32_t RegisterAgentMessage();

}  // namespace orvik
