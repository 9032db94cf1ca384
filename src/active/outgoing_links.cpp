#include "active/outgoing_links.h"

#include <sys/socket.h>

#include <chrono>
#include <cmath>

#include "common/exceptions.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/answer_watch.h"
#include "core/cmd_processor.h"
#include "core/handlers.h"
#include "core/link_crypto.h"
#include "core/login_block.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "core/sync_socket.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

constexpr double kSecond = 1.0 / 86400.0;

double Now() { return linkutil::NowDateTime(); }

std::mutex& LinksLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<TVRClient>& ServerSlot() {
  static auto* p = new std::shared_ptr<TVRClient>();
  return *p;
}

std::shared_ptr<TVRClient>& ManagerSlot() {
  static auto* p = new std::shared_ptr<TVRClient>();
  return *p;
}

std::function<void()>& Refresher() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

// A frame whose length field no frame of this link can have.
class ELinkFrameError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// The caller of a request that came on a link: gone once the link was switched off or ended.
class TLinkAnswerWatch : public TAnswerWatch {
 public:
  TLinkAnswerWatch(std::weak_ptr<const TVRClient> link, std::uint64_t offCount)
      : FLink(std::move(link)), FOffCount(offCount) {}
  bool Gone() const override {
    const auto link = FLink.lock();
    return !link || link->OffCount() != FOffCount;
  }

 private:
  std::weak_ptr<const TVRClient> FLink;
  std::uint64_t FOffCount;
};

TAesKey KeyFromBytes(const std::string& bytes) {
  TAesKey key{};
  for (std::size_t i = 0; i < key.size() && i < bytes.size(); ++i)
    key[i] = static_cast<std::uint8_t>(bytes[i]);
  return key;
}

// Tests: called in the link thread after each login message is built.
std::atomic<TLoginBuiltHook> gLoginBuiltHook{nullptr};

}  // namespace

std::shared_ptr<TVRClient> ServerLink() {
  std::lock_guard<std::mutex> g(LinksLock());
  return ServerSlot();
}

std::shared_ptr<TVRClient> ManagerLink() {
  std::lock_guard<std::mutex> g(LinksLock());
  return ManagerSlot();
}

void SetLinks(std::shared_ptr<TVRClient> server, std::shared_ptr<TVRClient> manager) {
  std::lock_guard<std::mutex> g(LinksLock());
  ServerSlot() = std::move(server);
  ManagerSlot() = std::move(manager);
}

void SetStatusRefresher(std::function<void()> refresh) {
  std::lock_guard<std::mutex> g(LinksLock());
  Refresher() = std::move(refresh);
}

TVRClient::TVRClient(bool isManager)
    : FIsManager(isManager), FSocket(std::make_unique<TSyncSocket>(1, true)) {
  FSocket->SetUseMsgPeek(true);
}

TVRClient::~TVRClient() = default;

void TVRClient::Start() {
  if (FStarted.exchange(true)) return;
  auto self = shared_from_this();
  FThread = std::thread([self] {
    self->Execute();
    std::lock_guard<std::mutex> g(self->FEndLock);
    self->FThreadEnded = true;
    self->FEnded.notify_all();
  });
}

std::shared_ptr<const TAnswerWatch> TVRClient::RequestWatch() const {
  return std::make_shared<TLinkAnswerWatch>(weak_from_this(), FOffCount.load());
}

void TVRClient::Terminate(int waitMs) {
  FTerminated = true;
  ++FOffCount;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FSocketFd >= 0) ::shutdown(FSocketFd, SHUT_RDWR);
  }
  if (!FThread.joinable()) return;
  bool ended;
  {
    std::unique_lock<std::mutex> g(FEndLock);
    ended = FEnded.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return FThreadEnded; });
  }
  // The thread holds its own reference to this object, so a late one never sees it freed.
  if (ended && FThread.get_id() != std::this_thread::get_id()) {
    FThread.join();
  } else {
    FThread.detach();
  }
}

void TVRClient::Connect(const std::string& host, std::uint16_t port, int timeout,
                        const std::string& agentName, const std::string& password) {
  if (FConnected) return;
  std::lock_guard<std::mutex> g(FLock);
  FLinkOff = false;
  if (FConnectRequested) return;
  FConnectRequested = true;
  FHost = host;
  FPort = port;
  FTimeout = timeout;
  FAgentName = agentName;
  FPassword = password;
}

bool TVRClient::LinkOff() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLinkOff;
}

void TVRClient::Disconnect(std::uint16_t seconds) {
  bool onLinkThread = FThread.get_id() == std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> g(FLock);
    FReconnectAt = seconds > 0 ? Now() + seconds * kSecond : 0;
    FLinkOff = FLinkOff || seconds == 0;
    if (seconds == 0) ++FOffCount;
    if (FIsManager) {
      FManagerConnected = false;
    } else {
      std::lock_guard<std::mutex> s(AgentStatusLock());
      AgentStatusRec().Connected = 0;
      AgentStatusRec().ConnectTime = 0;
    }
    if (onLinkThread || !FStarted) {
      FSocket->Disconnect();
      FSocketFd = -1;
    } else {
      // The link thread owns the socket: wake it and let it close the socket itself.
      FDisconnectPending = true;
      if (FSocketFd >= 0) ::shutdown(FSocketFd, SHUT_RDWR);
    }
    FConnected = false;
  }
  RunInMain(&TVRClient::RefreshStatus);
}

void TVRClient::ApplyPendingDisconnect() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FDisconnectPending) return;
  FDisconnectPending = false;
  FSocket->Disconnect();
  FSocketFd = -1;
}

std::string TVRClient::EncryptPacket(const std::string& message) const {
  TAesKey key;
  {
    std::lock_guard<std::mutex> g(FLock);
    key = KeyFromBytes(FLinkKey);
  }
  return AesCfbEncryptRawKey(message, key, 4);
}

void TVRClient::QueueReply(const std::string& message) {
  if (message.empty()) return;
  double now = Now();
  std::lock_guard<std::mutex> g(FLock);
  if (TestsRunning.load() > 1) {
    if (message.rfind("orvikcTestResults", 0) != 0) {
      FBatchStart = 1.0;
    } else if (FQueue.empty()) {
      FBatchStart = now;
    }
  }
  FQueue += AesCfbEncryptRawKey(message, KeyFromBytes(FLinkKey), 4);
  FQueueLastAdd = now;
}

void TVRClient::SendNow(const std::string& message, int timeout) {
  std::string frame = EncryptPacket(message);
  std::lock_guard<std::mutex> g(FSendLock);
  FSocket->SendString(frame, timeout);
}

bool TVRClient::LoginDue(double now, double reconnectAt, bool connected, bool connectRequested) {
  if (connectRequested) return true;
  // A reconnect time more than six minutes ahead means the clock was set back: due at once.
  return !connected && reconnectAt > 1.0 &&
         (now > reconnectAt || std::fabs(reconnectAt - now) > 1.0 / 240.0);
}

bool TVRClient::QueueDue(std::size_t queueSize, int testsRunning, double batchStart, double now) {
  if (queueSize == 0) return false;
  return (testsRunning > 2 ? queueSize > 8192 : true) || batchStart > now ||
         now > batchStart + kBatchWait;
}

bool TVRClient::CheckConnected() {
  std::lock_guard<std::mutex> g(FLock);
  // The non-waiting check: a pass must not pause on it while frames wait in the carry buffer.
  bool alive = FConnected && FSocket->Connected(true);
  if (FConnected && !alive) FConnected = false;
  return alive;
}

void TVRClient::RunInMain(void (TVRClient::*step)()) {
  platform::MainLoop().Synchronize([this, step] { (this->*step)(); });
}

void TVRClient::Execute() {
  FLastActivity = Now();
  while (!Terminated()) {
    FRequest.clear();
    ApplyPendingDisconnect();
    CheckConnected();
    double now = Now();
    TAgentSettingsPtr settings = AgentSettings();
    try {
      bool due;
      {
        std::lock_guard<std::mutex> g(FLock);
        due = LoginDue(now, FReconnectAt, FConnected, FConnectRequested);
      }
      if (due) FRequest = Login();
      if (FConnected && FRequest.empty() && (!FCarry.empty() || FSocket->CanRead(50)))
        FRequest = ReadPacket(FTimeout);
      if (!FRequest.empty()) {
        FLastActivity = now;
        // The dispatcher's exceptions come back here through Synchronize.
        platform::MainLoop().Synchronize([this] { DispatchRequest(); });
      }
      if (CheckConnected()) {
        now = Now();
        std::string batch;
        {
          std::lock_guard<std::mutex> g(FLock);
          if (QueueDue(FQueue.size(), TestsRunning.load(), FBatchStart, now)) batch.swap(FQueue);
        }
        if (batch.empty() && std::fabs(now - FLastActivity) > settings->IdleCmdInterval * kSecond) {
          batch = EncryptPacket("orvikIdle2\n\r");
          FLastActivity = now;
        }
        if (!batch.empty() && !QuitPending()) {
          try {
            std::lock_guard<std::mutex> g(FSendLock);
            FSocket->SendString(batch, FTimeout);
          } catch (const EZtSyncSockError&) {
            std::lock_guard<std::mutex> g(FLock);
            FQueue = batch + FQueue;
            throw;
          }
        }
      }
    } catch (const EZtSyncSockError& e) {
      FLinkErrText += std::string(e.what()) + "\r\n";
      Disconnect(static_cast<std::uint16_t>(settings->IOErrorReconnect));
    } catch (const std::exception& e) {
      FErrorText += std::string(e.what()) + "\r\n";
    }
    CheckConnected();
    bool lost;
    {
      std::lock_guard<std::mutex> g(FLock);
      lost = !FLinkOff && !FConnected && FReconnectAt < 1.0 && !FConnectRequested;
    }
    if (lost) Disconnect(static_cast<std::uint16_t>(settings->IOErrorReconnect));
    RunInMain(&TVRClient::FlushMessages);
    std::this_thread::sleep_for(std::chrono::milliseconds(IsCompleteFrame(FCarry) ? 1 : 20));
  }
}

std::string TVRClient::Login() {
  double now = Now();
  TAgentSettingsPtr settings = AgentSettings();
  bool keep;
  std::string host, password;
  std::uint16_t port;
  int timeout;
  {
    std::lock_guard<std::mutex> g(FLock);
    FConnectRequested = true;
    if (!FQueue.empty() && FIsManager) FQueue.clear();
    if (!FQueue.empty() && FQueueLastAdd > 1.0 &&
        std::fabs(now - FQueueLastAdd) > settings->ClearResults * kSecond)
      FQueue.clear();  // stale results are dropped
    keep = !FQueue.empty() && !FSessionKey.empty();
    host = FHost;
    port = FPort;
    timeout = FTimeout;
    password = FPassword;
  }
  std::string result;
  try {
    std::string init = FIsManager ? "orvikcManInit" : "orvikcInit";
    init += "\nLastUpdateTime = " + DateTimeToStamp(FLastUpdateTime) + "\n";
    init += GetInfoReply("");
    init += "\norvikvrpver = 258\norvikinsuid = " + InstanceId();
    init += "\norviknetLANsTM = " + DoubleToHex(FLansTime);
    init += "\norviknetSNMPsTM = " + DoubleToHex(SnmpAccountsStamp()) + "\n\r";
    std::string sessionKey, login;
    for (;;) {
      sessionKey = FSessionKey;
      login = BuildLoginMessage(settings->agentName, password, init, sessionKey, keep);
      if (auto hook = gLoginBuiltHook.load()) hook(*this);
      TAesKey key = DeriveAesKey(sessionKey);
      std::lock_guard<std::mutex> g(FLock);
      // A result queued while the message was built is enciphered with the key in force: the
      // login keeps that key for it, as for the results queued before.
      if (!keep && !FQueue.empty() && !FSessionKey.empty()) {
        keep = true;
        continue;
      }
      FSessionKey = sessionKey;
      FLinkKey.assign(reinterpret_cast<const char*>(key.data()), key.size());
      break;
    }
    FCarry.clear();
    {
      std::lock_guard<std::mutex> g(FLock);
      FSocket->Disconnect();
      FSocketFd = -1;
      FDisconnectPending = false;
    }
    FSocket->Connect(host, port, 0, timeout);
    {
      std::lock_guard<std::mutex> g(FLock);
      FSocketFd = FSocket->Socket();
    }
    {
      std::lock_guard<std::mutex> g(FSendLock);
      FSocket->SendString(login, timeout);
    }
    std::string first = ReadPacket(timeout);
    std::string line = GetLineN(first, 1, true);
    if (FIsManager && (line == "orvikIdle" || line == "TEST-SNMPTraps" ||
                       line == "orvikTrapListenerParams" || line == "nmlansupdate")) {
      FBadText =
          "Unexpected connection to VR instead of Orvik Manager (config error). Please verify "
          "Orvik settings.";
      Disconnect(static_cast<std::uint16_t>(settings->VRErrorReconnect));
    } else if (!FIsManager && line == "orvikManIdle") {
      FBadText =
          "Unexpected connection to Orvik Manager instead of VR (config error). Please verify "
          "Orvik settings.";
      Disconnect(static_cast<std::uint16_t>(settings->VRErrorReconnect));
    } else if (line == "orvikIdle" || line == "orvikManIdle" || line == "DisconnectTime" ||
               line == "TEST-SNMPTraps" || line == "orvikTrapListenerParams" ||
               line == "nmlansupdate") {
      now = Now();
      std::lock_guard<std::mutex> g(FLock);
      FReconnectAt = 0;
      FConnected = true;
      FConnectTime = now;
      FUpgrading = false;
      FRawReceiver = nullptr;
      FGoodText = FIsManager ? "Connected to Orvik Manager" : "Connected to VR";
      if (FIsManager) {
        FManagerConnected = true;
      } else {
        std::lock_guard<std::mutex> s(AgentStatusLock());
        AgentStatusRec().Connected = 1;
        AgentStatusRec().ConnectTime = now;
      }
      result = first;
    } else {
      int code = -1;
      bool digits = !line.empty() && line.size() < 10;
      for (char c : line) digits = digits && c >= '0' && c <= '9';
      if (digits) code = std::stoi(line);
      if (code >= 300) {
        std::string second = GetLineN(first, 2, true);
        FBadText = second.empty() ? "Connection error: " + line : second;
      } else {
        FBadText = line.empty() ? "Connection error: Invalid password(?)"
                                : "Connection error: Wrong reply packet received";
      }
      Disconnect(static_cast<std::uint16_t>(settings->VRErrorReconnect));
    }
  } catch (const EZtSyncSockError& e) {
    FLinkErrText += std::string(e.what()) + "\r\n";
    Disconnect(static_cast<std::uint16_t>(settings->VRErrorReconnect));
  } catch (const std::exception& e) {
    FErrorText += std::string(e.what()) + "\r\n";
    Disconnect(static_cast<std::uint16_t>(settings->VRErrorReconnect));
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FConnectRequested = false;
  }
  if (!CheckConnected()) {
    if (FIsManager) {
      FManagerConnected = false;
    } else {
      std::lock_guard<std::mutex> s(AgentStatusLock());
      AgentStatusRec().Failed += 1;
      AgentStatusRec().Connected = 0;
      AgentStatusRec().ConnectTime = 0;
    }
    result.clear();
  }
  RunInMain(&TVRClient::RefreshStatus);
  RunInMain(&TVRClient::FlushMessages);
  return result;
}

void TVRClient::SetRawReceiver(std::function<void(const std::string& chunk)> receiver) {
  std::lock_guard<std::mutex> g(FLock);
  FUpgrading = static_cast<bool>(receiver);
  FRawReceiver = std::move(receiver);
}

bool TVRClient::Upgrading() const {
  std::lock_guard<std::mutex> g(FLock);
  return FUpgrading;
}

std::string TVRClient::DecryptWithLinkKey(const std::string& envelope) const {
  TAesKey key;
  {
    std::lock_guard<std::mutex> g(FLock);
    key = KeyFromBytes(FLinkKey);
  }
  return AesCfbDecryptRawKey(envelope, key);
}

std::string TVRClient::ReadPacket(int timeout) {
  std::function<void(const std::string&)> receiver;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FUpgrading) receiver = FRawReceiver;
  }
  if (receiver) {
    // Raw file data, not frames; bytes that came with the last frame come first.
    std::string chunk;
    if (!FCarry.empty()) {
      chunk.swap(FCarry);
    } else {
      if (!FSocket->CanRead(50)) return "";
      chunk = FSocket->ReadString(timeout, TSyncSocket::kMaxReadSize);
    }
    try {
      if (platform::MainLoop().Synchronize([&] { receiver(chunk); })) FLastActivity = Now();
    } catch (const std::exception& e) {
      SetRawReceiver(nullptr);
      QueueReply("300\n" + std::string(e.what()) + "\n\r");
      Disconnect(static_cast<std::uint16_t>(AgentSettings()->IOErrorReconnect));
    }
    return "";
  }
  auto start = std::chrono::steady_clock::now();
  std::string buffer;
  buffer.swap(FCarry);
  try {
    if (buffer.size() < 4 && FSocket->CanRead(timeout)) buffer += FSocket->ReadString(timeout, 0);
    if (buffer.size() < 4) {
      FBadText = "Request timed out";
      FCarry.swap(buffer);
      return "";
    }
    std::int32_t length = LEToInt32(std::string_view(buffer));
    // Checked before anything is read for the frame: a length no frame can have resets the
    // link instead of waiting for (or allocating) bytes that never make sense.
    if (length < 0 || length > kMaxLinkFrame)
      throw ELinkFrameError("invalid frame length " + std::to_string(length));
    while (!IsCompleteFrame(buffer) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout) &&
           FSocket->CanRead(timeout)) {
      buffer += FSocket->ReadString(timeout, 0);
    }
    if (!IsCompleteFrame(buffer)) {
      FBadText = "Request timed out";
      FCarry.swap(buffer);
      return "";
    }
    std::size_t total = 4 + static_cast<std::size_t>(length);
    if (length == 0) {
      FCarry = buffer.substr(4);
      FBadText = FBadGroup = "0-request";
      return "";
    }
    FCarry = buffer.substr(total);
    TAesKey key;
    {
      std::lock_guard<std::mutex> g(FLock);
      key = KeyFromBytes(FLinkKey);
    }
    return AesCfbDecryptRawKey(std::string_view(buffer).substr(4, length), key);
  } catch (const ELinkFrameError& e) {
    // Each of these costs the peer its connection: written every time.
    FBadText = std::string("Decode error: ") + e.what();
    FCarry.clear();
    Disconnect(static_cast<std::uint16_t>(AgentSettings()->IOErrorReconnect));
    return "";
  } catch (const std::exception& e) {
    FBadText = std::string("Decode error: ") + e.what();
    FBadGroup = "Decode error";
    return "";
  }
}

void TVRClient::FlushMessages() {
  if (FIsManager) {
    if (!FBadText.empty()) FBadText = TrimText(FBadText) + " (Orvik Manager)";
    if (!FLinkErrText.empty()) FLinkErrText = TrimText(FLinkErrText) + " (Orvik Manager)";
  }
  std::string source = AgentName();
  std::string none;
  auto flush = [&](std::string& text, int kind, bool log, std::string& group) {
    std::string g;
    g.swap(group);
    if (text.empty()) return;
    std::string t = TrimText(text);
    text.clear();
    ActivityMemo().AddLogLine(t);
    if (!log) return;
    // A text that holds more than what its group reports is written as it is.
    if (!g.empty() && t.rfind(g, 0) == 0 && t.find('\n') == std::string::npos) {
      // Both links write under the agent's name: the manager's repeats are counted apart.
      if (FIsManager) g += " (Orvik Manager)";
      WriteAgentLogCollapsed(source, t, kind, g);
    } else {
      WriteAgentLog(source, t, kind);
    }
  };
  flush(FGoodText, 1, true, none);
  flush(FBadText, 0, true, FBadGroup);
  flush(FErrorText, 5, true, none);
  flush(FLinkErrText, 2,
        !(FIsManager && FLinkErrText.find("Connection error") != std::string::npos),
        FLinkErrGroup);
  flush(FMemoText, 0, false, none);
}

void TVRClient::RefreshStatus() {
  std::function<void()> refresh;
  {
    std::lock_guard<std::mutex> g(LinksLock());
    refresh = Refresher();
  }
  if (refresh) refresh();
}

std::string TVRClient::Host() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHost;
}

std::uint16_t TVRClient::Port() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPort;
}

std::string TVRClient::AgentName() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAgentName;
}

std::string TVRClient::Password() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPassword;
}

double TVRClient::ConnectTime() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnectTime;
}

void SetLoginBuiltHook(TLoginBuiltHook hook) { gLoginBuiltHook = hook; }

}  // namespace orvik
