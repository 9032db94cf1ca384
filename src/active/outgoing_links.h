// The active agent's two outgoing links: to the Vireon server (ServerLink) and to the Orvik
// Manager (ManagerLink). Each runs a thread that logs in, reads request frames and has the main
// thread dispatch them, sends what is queued (direct replies and worker results, batched while
// many tests run), sends an idle message when the link has been quiet, and reconnects after
// failures. Status texts gathered in a pass reach the logs and the activity memo through
// FlushMessages on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvik {

class TAnswerWatch;
class TSyncSocket;

// The largest frame a link accepts (length field); larger or negative lengths reset the link.
inline constexpr std::int32_t kMaxLinkFrame = 64 * 1024 * 1024;
// The failure-log text of a management request refused on the server link.
inline constexpr const char* kNotAllowedManagement = "Not allowed management operation";
// Half a second as a fraction of a day: the longest a batch of test results waits.
inline constexpr double kBatchWait = 5.787037037037037e-6;

class TVRClient;
// Tests: a function the link thread calls after it has built a login message and before the
// message's key is put in force (nullptr: none).
using TLoginBuiltHook = void (*)(TVRClient&);
void SetLoginBuiltHook(TLoginBuiltHook hook);

class TVRClient : public std::enable_shared_from_this<TVRClient> {
 public:
  explicit TVRClient(bool isManager);
  ~TVRClient();
  TVRClient(const TVRClient&) = delete;
  TVRClient& operator=(const TVRClient&) = delete;

  // Starts the link thread (created suspended for the server link). The thread keeps the object
  // alive until it ends.
  void Start();
  // Asks the thread to end and waits for it up to waitMs; a thread that does not end in time is
  // left to finish on its own (it owns a reference to the object).
  void Terminate(int waitMs = 5000);

  // Ignored while connected; otherwise switches the link on and asks for a login with these
  // values in the link thread.
  void Connect(const std::string& host, std::uint16_t port, int timeout,
               const std::string& agentName, const std::string& password);
  // Drops the connection; reconnects after `seconds`, or switches the link off for 0.
  void Disconnect(std::uint16_t seconds);
  bool IsConnected() const { return FConnected.load(); }
  bool IsManager() const { return FIsManager; }
  bool ManagerConnected() const { return FManagerConnected.load(); }
  bool LinkOff() const;

  // Enciphers the message into a frame and appends it to the out-queue; empty messages are
  // ignored. Any thread.
  void QueueReply(const std::string& message);
  // Enciphers and sends at once, past the queue (the termination notice). Main thread.
  void SendNow(const std::string& message, int timeout);
  std::string EncryptPacket(const std::string& message) const;

  // Raw mode for an upload: while a receiver is set, the link's bytes are file data, read in
  // chunks of up to 131072 bytes and handed to the receiver on the main thread. A receiver
  // that raises ends the transfer: the link queues "300" and the message, and reconnects.
  // nullptr (or the next login) ends raw mode.
  void SetRawReceiver(std::function<void(const std::string& chunk)> receiver);
  bool Upgrading() const;
  // Deciphers an AES envelope under the current link key (the upload's digest trailer).
  std::string DecryptWithLinkKey(const std::string& envelope) const;

  // Main-thread steps.
  void FlushMessages();
  void RefreshStatus();
  // Handles FRequest (dispatcher.cpp).
  void DispatchRequest();

  // A watch for the request being dispatched: its caller is gone once the link is switched off
  // (Disconnect(0), as when its settings change) or terminated. A lost connection and the login
  // that follows, with a new session key or the old one, end nothing: the peer is still there,
  // and the result is queued for it like any other and sent once the link is back.
  std::shared_ptr<const TAnswerWatch> RequestWatch() const;
  std::uint64_t OffCount() const { return FOffCount.load(); }

  // Values given to the last Connect (the status window compares them with the settings).
  std::string Host() const;
  std::uint16_t Port() const;
  std::string AgentName() const;
  std::string Password() const;
  double ConnectTime() const;

  // Scheduling rules of a pass, exposed for tests (times are date-times in days).
  static bool LoginDue(double now, double reconnectAt, bool connected, bool connectRequested);
  static bool QueueDue(std::size_t queueSize, int testsRunning, double batchStart, double now);

  // Set by the dispatcher (main thread while the link thread waits) or read at login.
  std::string FRequest;
  std::string FGoodText, FBadText, FLinkErrText, FErrorText, FMemoText;
  // Set with FBadText or FLinkErrText when the peer can repeat what the text reports at will
  // (frames that do not decode, refused requests): the text begins with its group, and the log
  // counts the repeats per group (WriteAgentLogCollapsed).
  std::string FBadGroup, FLinkErrGroup;
  double FLastUpdateTime = 0;
  double FLansTime = 0;
  bool FScanOn = false;

 private:
  void Execute();
  bool CheckConnected();
  std::string Login();
  std::string ReadPacket(int timeout);
  void ApplyPendingDisconnect();
  bool Terminated() const { return FTerminated.load(); }
  void RunInMain(void (TVRClient::*step)());

  const bool FIsManager;
  std::unique_ptr<TSyncSocket> FSocket;
  std::string FCarry;
  std::string FSessionKey;
  std::string FLinkKey;  // 32 bytes
  double FLastActivity = 0;

  mutable std::mutex FLock;
  std::string FHost;
  std::uint16_t FPort = 0;
  int FTimeout = 5000;
  std::string FAgentName;
  std::string FPassword;
  std::string FQueue;
  double FQueueLastAdd = 0;
  double FBatchStart = 0;
  std::atomic<bool> FConnected{false};
  bool FConnectRequested = false;
  double FConnectTime = 0;
  double FReconnectAt = 0;
  bool FLinkOff = true;
  bool FDisconnectPending = false;  // a foreign thread asked to close the socket
  int FSocketFd = -1;               // published for waking the link thread
  std::atomic<bool> FManagerConnected{false};
  bool FUpgrading = false;
  std::function<void(const std::string&)> FRawReceiver;

  std::mutex FSendLock;  // the link thread's sends and SendNow
  std::atomic<bool> FTerminated{false};
  std::atomic<std::uint64_t> FOffCount{0};  // counts the times the link was switched off or ended
  std::atomic<bool> FStarted{false};
  std::thread FThread;
  std::mutex FEndLock;
  std::condition_variable FEnded;
  bool FThreadEnded = false;
};

// The process's two links; null until start-up sets them.
std::shared_ptr<TVRClient> ServerLink();
std::shared_ptr<TVRClient> ManagerLink();
void SetLinks(std::shared_ptr<TVRClient> server, std::shared_ptr<TVRClient> manager);

// Redraws the status panels (installed by the status window; nothing without one).
void SetStatusRefresher(std::function<void()> refresh);

}  // namespace orvik
