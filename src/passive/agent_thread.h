// The passive agent's connections: the client socket of one accepted connection, and
// TAgentThread, the connection thread object that reads one enciphered request, decodes it,
// runs it through the shared handler tables and answers on the same connection. A discovery
// connection ("nmgetinit") stays open for further frames and for messages the agent sends
// without being asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/agent_log.h"

namespace orvik {

class TPassiveUpload;

// The largest request frame the agent takes. A declared length above it closes the
// connection before anything is allocated for it.
inline constexpr std::size_t kMaxRequestFrame = 32u << 20;
// The most a caller may have buffered before the password hash at the head of its frame has
// been checked. A mode-2 frame carries no such proof, so it may be no larger than this.
inline constexpr std::size_t kMaxUncheckedBytes = 64u << 10;
// Bytes every unchecked caller may buffer without drawing on the shared budget (enough for the
// head of any request), and the budget that all unchecked callers share beyond that.
inline constexpr std::size_t kFreeUncheckedBytes = 4u << 10;
inline constexpr std::size_t kUncheckedBudget = 16u << 20;
// Request frames larger than kFreeFrameBytes share one budget of all connections, from the
// moment their length is known until they have been handled, or until their connection ends
// (a frame not whole within "Timeout" ends it). Each counts twice its size: the frame as
// received and its deciphered text are held together while it is decoded. A frame that would
// pass the budget, or a second one from an address that already holds one, is refused before
// its body is read. The largest frame fits alone.
inline constexpr std::size_t kFreeFrameBytes = 64u << 10;
inline constexpr std::size_t kLargeFrameBudget = 80u << 20;
static_assert(2 * (4 + kMaxRequestFrame) <= kLargeFrameBudget);
// Outside text kept in one log entry; the rest is cut and marked.
inline constexpr std::size_t kMaxLogText = 4u << 10;

// The verdict on the head of a request frame (modes 3, 5 and 6 carry the password's hash in
// front of the body): Proven and Refused once the hash is in, NeedMore before that, Unchecked
// for a frame that carries no early proof (mode 2).
enum class THeadVerdict { NeedMore, Proven, Refused, Unchecked };
THeadVerdict CheckRequestHead(std::string_view buffer, std::string_view password);

// Cuts outside text for a log entry to kMaxLogText bytes, marking the cut.
std::string CutLogText(std::string_view text);

// What the connections reach of the program around them: the connections memo, the counters
// panel and the quit and restart requests. Every method may be called from any thread.
class TPassiveHost {
 public:
  virtual ~TPassiveHost() = default;
  virtual void AddLogLine(const std::string& line) { (void)line; }
  virtual void CountersChanged() {}
  virtual void RequestQuit() {}
  virtual void RequestRestart() {}
};

// One accepted connection. Sends are serialised, each message sent whole. Close shuts the
// connection down; the descriptor itself is released with the object, so it is never reused
// while a thread still holds the socket.
class TClientSocket {
 public:
  TClientSocket(int fd, std::string peerAddress);
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  int Handle() const { return FFd; }
  const std::string& PeerAddress() const { return FPeerAddress; }
  bool Connected() const { return FConnected.load(); }
  // False (and the connection closed) when the bytes could not all be sent.
  bool SendBytes(std::string_view data);
  void Close();

 private:
  int FFd;
  std::string FPeerAddress;
  std::atomic<bool> FConnected{true};
  std::mutex FSendLock;
};

class TAgentThread : public std::enable_shared_from_this<TAgentThread> {
  using TClock = std::chrono::steady_clock;

 public:
  explicit TAgentThread(std::shared_ptr<TPassiveHost> host);
  ~TAgentThread();
  TAgentThread(const TAgentThread&) = delete;
  TAgentThread& operator=(const TAgentThread&) = delete;

  // Hands the object its next connection; a Terminate after this ends that connection.
  void Attach(std::shared_ptr<TClientSocket> client);
  // Serves one connection (the given one, or the attached one when null) until it ends; the
  // object may serve further connections afterwards.
  void RunConnection(std::shared_ptr<TClientSocket> client);
  // Asks the connection loop to end at its next pass and closes the connection (any thread).
  void Terminate();

  // Enciphered reply frame: AES under the password when the request's cipher byte was 19,
  // else Twofish under the request's session key; with a 4-byte length.
  std::string EncryptReply(const std::string& text) const;
  // The inverse for a frame body (without its length).
  std::string DecryptRequest(std::string_view body) const;
  // Sends a message on the discovery connection; false when this is not one or the send
  // failed.
  bool SendUnsolicited(const std::string& text);

  const std::string& PeerAddress() const { return FPeerAddress; }

 private:
  enum class TAfterReply { None, Quit, Restart };

  void ConnectionStarted();
  void ConnectionEnded();
  // False when the peer closed the connection.
  bool HandleRequest();
  // Transfer mode of an upload: takes the waiting bytes as file data. False when the
  // connection ends.
  bool HandleUploadBytes();
  void EndUpload(std::string& pending);
  void HandleFrame(std::string& request, bool discoveryFrame, bool bytesFollow = false);
  std::string Dispatch(const std::string& command, const std::string& params, TAfterReply& after);
  std::string DiscoveryCommand(const std::string& command, const std::string& params);
  std::string HandshakeRequest(const std::string& params);
  void FlushThreadLog();
  // Adds a line to FLogWarning; the first line of a request gives the group the entry is
  // counted with.
  void AddWarning(const std::string& text, const char* group);
  // Refuses a request that could not be read and closes the connection. Any caller can repeat
  // it at will, so the failure log counts these by group, per caller address or (scope Agent)
  // across callers (WriteAgentLogCollapsed).
  void RefuseRequest(const std::string& text, const char* group,
                     TRepeatScope scope = TRepeatScope::Source);
  // Closes the connection; a discovery connection gives up the discovery exchange first.
  void CloseConnection();
  void LeaveDiscovery();
  // Checks what has arrived of an unproven request; false when the connection was refused.
  bool CheckUnproven();
  void ReleaseUnchecked();
  // Charges the frame at the head of FRequest to the budget of large frames once its length is
  // known; false when the budget cannot take it and the connection was refused.
  bool ChargeLargeFrame();
  void ReleaseLargeFrame();
  // The frame of `size` bytes at the head of FRequest, without copying it; what follows stays.
  std::string TakeFrame(std::size_t size);
  void ReleaseBuffers();

  std::shared_ptr<TPassiveHost> FHost;
  std::shared_ptr<TClientSocket> FClient;
  std::atomic<bool> FTerminated{false};
  // Guards the reply cipher and the client socket against SendUnsolicited from other threads.
  mutable std::mutex FLock;

  std::string FSessionKey;
  std::string FPeerAddress;
  std::string FRequest;
  bool FRequestSeen = false;
  // The password hash at the head of the current frame has been checked.
  bool FHeadProven = false;
  // Bytes of FRequest charged to the shared budget of unchecked callers.
  std::size_t FUncheckedCharged = 0;
  // What the frame at the head of FRequest draws from the budget of large frames.
  std::size_t FFrameCharged = 0;
  // Where the time of the frame at the head of FRequest counts from.
  TClock::time_point FFrameStarted;
  std::string FLogInfo;
  std::string FLogBadPacket;
  std::string FBadPacketGroup;  // what FLogBadPacket is counted with
  // How FLogBadPacket's repeats are counted: per caller, or across callers for the refusals
  // that come of a budget all callers share.
  TRepeatScope FBadPacketScope = TRepeatScope::Source;
  std::string FLogRefused;      // an operation refused with "600", counted per caller too
  std::string FLogWarning;
  std::string FWarningGroup;    // what FLogWarning is counted with
  std::string FLogError;
  std::string FMemoText;
  std::unique_ptr<TPassiveUpload> FUpload;  // set while an upload transfer runs
  std::atomic<bool> FDiscovery{false};
  double FLansTime = 0;
  bool FScanOn = false;
  std::string FClientId;
  bool FAesReplies = false;
};

// The connection that currently holds the discovery exchange, or null.
std::shared_ptr<TAgentThread> DiscoveryConnection();

// Relays from network discovery to the discovery connection (main thread). They live in their
// own namespace: the active agent's workers have relays of the same names for its server link.
namespace passive {
// A host result is sent only when its change time lies less than 5 seconds before now.
void RelayHostResult(const std::string& message, double changedTime);
// The LAN status goes to the discovery connection when there is one; the memo line always.
void RelayLanScanned(TPassiveHost& host, const std::string& statusMessage, double testTime,
                     int threadsUsed);
void RelayNextLan(int lanId);
}  // namespace passive

// Forgets the process-wide state of the connections (tests): the once-only notices.
void ResetConnectionNotices();
// Bytes the large request frames of all connections draw from kLargeFrameBudget now.
std::size_t LargeFrameBytesHeld();

}  // namespace orvik
