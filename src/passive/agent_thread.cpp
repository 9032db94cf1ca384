#include "passive/agent_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/ip_list.h"
#include "common/zt_str.h"
#include "core/agent_log.h"
#include "core/handlers.h"
#include "core/link_crypto.h"
#include "core/login_block.h"
#include "core/orvik_wqa.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_settings.h"
#include "passive/passive_upgrade.h"

namespace orvik {

namespace {

constexpr double kFiveSeconds = 5.0 / 86400.0;
constexpr int kSendTimeoutMs = 10000;
constexpr const char* kBadPacket = "Invalid request packet received (wrong password?)";
constexpr const char* kNotAllowed = "600\nOperation is not allowed";

std::mutex& DiscoveryLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<TAgentThread>& DiscoveryHolder() {
  static auto* holder = new std::shared_ptr<TAgentThread>();
  return *holder;
}

std::atomic<bool> gEmptyPasswordNoticed{false};

std::int32_t FrameLength(std::string_view buffer) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buffer[i]);
  return static_cast<std::int32_t>(v);
}

const char* const kListQueries[] = {
    "GetProcListSNMP",    "GetProcessesList", "GetServicesList",      "GetEventLogFiles",
    "GetEventLogSources", "GetDriveList",     "GetNetworkInterfaces", "GetInterfacesTraffic",
    "GetFilesList",       "GetTempProbes",    "GetODBCSources",       "GetIECertList",
    "GetDataStores",      "GetIISInstances",  "getsysinfo1",          "getsysinfo2",
};

bool IsListQuery(const std::string& command) {
  for (const char* name : kListQueries) {
    if (command == name) return true;
  }
  return false;
}

bool IsDiscoveryCommand(const std::string& command) {
  return command == "nmgetinit" || command == "nmlansupdate" || command == "nmaddlan" ||
         command == "nmeditlan" || command == "nmdellan" || command == "nmescanlan" ||
         command == "nmscanon" || command == "nmscanoff";
}

bool PeerPermitted(bool allowed, const std::string& list, const std::string& peer) {
  if (!allowed) return false;
  std::u16string error;
  return IPInList(peer, list, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TClientSocket

TClientSocket::TClientSocket(int fd, std::string peerAddress)
    : FFd(fd), FPeerAddress(std::move(peerAddress)) {}

TClientSocket::~TClientSocket() {
  if (FFd >= 0) ::close(FFd);
}

bool TClientSocket::SendBytes(std::string_view data) {
  std::lock_guard<std::mutex> g(FSendLock);
  if (!FConnected.load()) return false;
  while (!data.empty()) {
    ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A peer that stops reading loses its connection instead of holding the sender.
      pollfd p{FFd, POLLOUT, 0};
      if (::poll(&p, 1, kSendTimeoutMs) <= 0) {
        Close();
        return false;
      }
      continue;
    }
    if (n <= 0) {
      Close();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TClientSocket::Close() {
  if (FConnected.exchange(false)) ::shutdown(FFd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------
// TAgentThread

TAgentThread::TAgentThread(std::shared_ptr<TPassiveHost> host) : FHost(std::move(host)) {
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TAgentThread::~TAgentThread() {
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TAgentThread::Terminate() {
  FTerminated = true;
  if (FWakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
  }
  std::lock_guard<std::mutex> g(FLock);
  if (FClient) FClient->Close();
}

void TAgentThread::CloseConnection() {
  std::lock_guard<std::mutex> g(FLock);
  if (FClient) FClient->Close();
}

void TAgentThread::ConnectionStarted() {
  FLastActivity = linkutil::NowDateTime();
  FPeerAddress = FClient->PeerAddress();
  FRequest.clear();
  FRequestSeen = false;
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    ++AgentStatusRec().Running;
    ++AgentStatusRec().Connected;
  }
  FHost->CountersChanged();
  FClientId.clear();
  FDiscovery = false;
  std::lock_guard<std::mutex> g(FLock);
  FAesReplies = false;
}

void TAgentThread::ConnectionEnded() {
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    --AgentStatusRec().Running;
  }
  FHost->CountersChanged();
  std::lock_guard<std::mutex> g(DiscoveryLock());
  if (DiscoveryHolder().get() == this) DiscoveryHolder().reset();
  FDiscovery = false;
}

void TAgentThread::Attach(std::shared_ptr<TClientSocket> client) {
  FTerminated = false;
  std::uint64_t drained;
  while (::read(FWakeFd, &drained, sizeof drained) > 0) {
  }
  std::lock_guard<std::mutex> g(FLock);
  FClient = std::move(client);
}

void TAgentThread::RunConnection(std::shared_ptr<TClientSocket> client) {
  if (client) Attach(std::move(client));
  if (!FClient) return;
  ConnectionStarted();
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastActivity = Clock::now();
  try {
    while (!FTerminated.load() && FClient->Connected()) {
      // "Timeout" is an idle limit in milliseconds for a caller that has not yet sent a whole
      // frame; 0 switches it off.
      const int timeoutMs = AgentSettings()->Timeout;
      int waitMs = -1;
      if (timeoutMs > 0 && !FRequestSeen) {
        auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity);
        long long left = timeoutMs - idle.count();
        if (left <= 0) break;
        waitMs = static_cast<int>(left);
      }
      pollfd fds[2] = {{FClient->Handle(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      int n = ::poll(fds, 2, waitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0 || FTerminated.load()) continue;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!HandleRequest()) break;
        FLastActivity = linkutil::NowDateTime();
        lastActivity = Clock::now();
      }
    }
  } catch (...) {
    // A failure of the loop itself ends the connection quietly.
  }
  // A transfer that did not finish leaves its partial file for the next upload to replace.
  FUpload.reset();
  ConnectionEnded();
  std::shared_ptr<TClientSocket> done;
  {
    std::lock_guard<std::mutex> g(FLock);
    done = std::move(FClient);
  }
  done->Close();
}

bool TAgentThread::HandleRequest() {
  FLogInfo.clear();
  FLogBadPacket.clear();
  FLogWarning.clear();
  FLogError.clear();
  if (FUpload) return HandleUploadBytes();

  bool peerClosed = false;
  bool readAny = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(FClient->Handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      readAny = true;
      FRequest.append(chunk, static_cast<std::size_t>(n));
      // Check the declared length as soon as it is known, before the buffer can grow to it.
      if (FRequest.size() >= 4) {
        std::int32_t declared = FrameLength(FRequest);
        if (declared < 0 || static_cast<std::size_t>(declared) > kMaxRequestFrame) {
          FLogBadPacket +=
              "Invalid request packet received (length " + std::to_string(declared) + ")\r\n";
          FRequest.clear();
          CloseConnection();
          FlushThreadLog();
          return false;
        }
        if (FRequest.size() >= 4 + static_cast<std::size_t>(declared) + sizeof chunk) break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peerClosed = true;
    break;
  }
  if (!readAny) return !peerClosed;

  if (FDiscovery.load()) {
    // Every complete frame in the buffer is one request on the discovery connection.
    while (FClient->Connected() && IsCompleteFrame(FRequest)) {
      const std::size_t size = 4 + static_cast<std::size_t>(FrameLength(FRequest));
      std::string frame = FRequest.substr(4, size - 4);
      FRequest.erase(0, size);
      HandleFrame(frame, true);
      if (!FDiscovery.load()) break;
    }
  } else if (IsCompleteFrame(FRequest)) {
    // Only the frame is the request; bytes after it are file data of an upload it starts.
    const std::size_t size = 4 + static_cast<std::size_t>(FrameLength(FRequest));
    std::string frame = FRequest.substr(0, size);
    FRequest.erase(0, size);
    HandleFrame(frame, false);
    if (FUpload && !FRequest.empty()) {
      EndUpload(FRequest);
    }
    FRequest.clear();
  }
  FlushThreadLog();
  return !peerClosed;
}

bool TAgentThread::HandleUploadBytes() {
  bool peerClosed = false;
  std::string data;
  char chunk[65536];
  try {
    // Everything waiting now counts as one read: file bytes are written as they come, so only
    // the trailer is ever kept.
    for (;;) {
      ssize_t n = ::recv(FClient->Handle(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        FUpload->Take(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peerClosed = true;
      break;
    }
  } catch (const std::exception& e) {
    FClient->SendBytes(EncryptReply("300\n" + std::string(e.what()) + "\n\r"));
    FUpload.reset();
    CloseConnection();
    return false;
  }
  if (FUpload->TrailerArrived()) {
    std::string none;
    EndUpload(none);
    return false;
  }
  return !peerClosed;
}

void TAgentThread::EndUpload(std::string& pending) {
  // pending: bytes that came with the upload command, read before the transfer began.
  try {
    if (!pending.empty()) {
      FUpload->Take(pending);
      pending.clear();
      if (!FUpload->TrailerArrived()) return;
    }
    TUploadOutcome outcome = TUploadOutcome::None;
    std::string reply =
        FUpload->Finish([this](std::string_view body) { return DecryptRequest(body); }, outcome);
    FUpload.reset();
    FClient->SendBytes(EncryptReply(reply));
    if (outcome == TUploadOutcome::Quit) FHost->RequestQuit();
    if (outcome == TUploadOutcome::Restart) FHost->RequestRestart();
  } catch (const std::exception& e) {
    FUpload.reset();
    FClient->SendBytes(EncryptReply("300\n" + std::string(e.what()) + "\n\r"));
  }
  CloseConnection();
}

void TAgentThread::HandleFrame(std::string& frame, bool discoveryFrame) {
  FRequestSeen = true;
  try {
    std::string text;
    bool decoded = false;
    if (discoveryFrame) {
      text = DecryptRequest(frame);
      decoded = true;
    } else {
      TAgentSettingsPtr settings = AgentSettings();
      if (settings->Password.empty()) {
        // Without a password anyone could build a request the decoders accept.
        if (!gEmptyPasswordNoticed.exchange(true)) {
          WriteAgentLog(settings->ServiceName,
                        "Requests are refused: the agent password is empty. Please, use "
                        "configuration program to setup agent parameters",
                        5);
        }
        CloseConnection();
        return;
      }
      gEmptyPasswordNoticed = false;
      const unsigned char mode = static_cast<unsigned char>(frame[4]);
      const unsigned char cipher = static_cast<unsigned char>(frame[5]);
      std::string sessionKey;
      try {
        if (mode == 2) {
          decoded = DecodeRequestMode2(settings->Password, frame, text);
        } else {
          decoded = DecodeRequestHashed(settings->Password, frame, sessionKey, text);
        }
      } catch (const std::exception& e) {
        FLogBadPacket += std::string(e.what()) + "\r\n";
        CloseConnection();
        return;
      }
      std::lock_guard<std::mutex> g(FLock);
      FSessionKey = sessionKey;
      FAesReplies = cipher == kCipherAes;
    }
    if (!decoded) {
      FLogBadPacket += std::string(kBadPacket) + "\r\n";
      CloseConnection();
      return;
    }
    FLogInfo += "Connection established\r\n";

    std::string command, params;
    std::size_t lf = text.find('\n');
    if (lf == std::string::npos) {
      command = TrimText(text);
    } else {
      command = TrimText(std::string_view(text).substr(0, lf));
      params = text.substr(lf + 1);
    }

    TAfterReply after = TAfterReply::None;
    std::string reply;
    if (!command.empty()) reply = Dispatch(command, params, after);
    if (!reply.empty()) {
      if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\r") != 0) reply += "\n\r";
      FClient->SendBytes(EncryptReply(reply));
    }
    if (after == TAfterReply::Quit) FHost->RequestQuit();
    if (after == TAfterReply::Restart) FHost->RequestRestart();
    if (!FDiscovery.load() && !FUpload) CloseConnection();
  } catch (const std::exception& e) {
    FLogError += std::string(e.what()) + "\r\n";
    CloseConnection();
  } catch (...) {
    FLogError += "Unknown error while handling a request\r\n";
    CloseConnection();
  }
}

std::string TAgentThread::Dispatch(const std::string& command, const std::string& params,
                                   TAfterReply& after) {
  std::string reply;
  TTestHostRec host;
  bool hostRule = false;
  if (command == "orvikIdle") {
    reply = "200\n";
    hostRule = true;
  } else if (int code = TestCodeByName(command); code >= 0) {
    CallTestHandler(code, command, reply, params, host);
    hostRule = true;
  }
  if (hostRule) {
    if (host.NewIP != 0) reply = "201\n" + std::to_string(host.NewIP) + "\n" + reply;
    return reply;
  }

  if (int code = ActionCodeByName(command); code >= 0) {
    CallActionHandler(code, reply, params);
    return reply;
  }
  if (IsListQuery(command)) {
    CallServiceHandler(command, reply, params);
    return reply;
  }
  if (command == "nmsubnets") {
    TAgentSettingsPtr s = AgentSettings();
    Discovery()->SubnetsRequest(reply, s->Tests.SNMP && s->Tests.WMI);
    return reply;
  }
  if (IsDiscoveryCommand(command)) return DiscoveryCommand(command, params);
  if (command == "GetInfo") return PassiveGetInfoReply(params);

  if (command == "ReloadCfg" || command == "ReloadApp" || command == "QUIT" ||
      command == "GetSettings" || command == "SetSettings") {
    TAgentSettingsPtr s = AgentSettings();
    if (!PeerPermitted(s->AllowManage, s->ManageAddr, FPeerAddress)) return kNotAllowed;
    if (command == "GetSettings") return PassiveGetSettingsReply(params);
    if (command == "SetSettings") return PassiveSetSettingsRequest(params);
    if (command == "ReloadCfg") {
      LoadAgentSettings(false);
    } else {
      after = command == "QUIT" ? TAfterReply::Quit : TAfterReply::Restart;
    }
    return "200\nOk";
  }

  if (command == "UpgradeCode" || command == "UpgradeOrvikCfg") {
    TAgentSettingsPtr s = AgentSettings();
    if (!PeerPermitted(s->AllowUpdates, s->UpdateAddr, FPeerAddress)) return kNotAllowed;
    return TPassiveUpload::Start(command, params, FUpload);
  }

  FLogWarning += "Unknown command received: \"" + command + "\"\r\n";
  return "500\nUnknown command \"" + command + "\"";
}

std::string TAgentThread::HandshakeRequest(const std::string& params) {
  const std::string clientId = TrimText(GetLineN(params, 1, false));
  {
    std::lock_guard<std::mutex> g(DiscoveryLock());
    std::shared_ptr<TAgentThread>& holder = DiscoveryHolder();
    if (holder && FClientId != clientId) {
      return "300\nNetworkDiscovery connection already established";
    }
    if (holder && holder.get() != this) holder->Terminate();
    holder = shared_from_this();
    FDiscovery = true;
  }
  if (FClientId != clientId) {
    FClientId = clientId;
    FLansTime = 0;
  }
  return "200\n" + DoubleToHex(FLansTime) + "\n" + DoubleToHex(SnmpAccountsStamp());
}

std::string TAgentThread::DiscoveryCommand(const std::string& command, const std::string& params) {
  if (command == "nmgetinit") return HandshakeRequest(params);
  if (!FDiscovery.load()) return "300\ndiscovery handshake missed";

  std::shared_ptr<TDiscoveryRequests> discovery = Discovery();
  std::string reply, memo, log;
  if (command == "nmlansupdate") {
    bool start = false;
    discovery->LansUpdateRequest(reply, params, memo, log, start);
    FScanOn = start;
  } else if (command == "nmaddlan") {
    discovery->AddLanRequest(reply, params, memo, log, FLansTime);
    if (FScanOn && discovery->LanCount() > 0) discovery->StartDiscovery();
  } else if (command == "nmeditlan") {
    discovery->EditLanRequest(reply, params, memo, log, FLansTime);
  } else if (command == "nmdellan") {
    discovery->DelLanRequest(reply, params, memo, log, FLansTime);
  } else if (command == "nmescanlan") {
    discovery->ScanLanRequest(reply, params, memo, log);
  } else if (command == "nmscanon") {
    FScanOn = true;
    discovery->ScanOnRequest(reply, params, memo, log);
  } else if (command == "nmscanoff") {
    FScanOn = false;
    discovery->ScanOffRequest(reply, params, memo, log);
  }
  if (!memo.empty()) FMemoText += memo + "\r\n";
  FLogWarning += log;
  return reply;
}

std::string TAgentThread::EncryptReply(const std::string& text) const {
  std::lock_guard<std::mutex> g(FLock);
  if (FAesReplies) return AesCfbEncrypt(text, AgentSettings()->Password, 4);
  return TwofishCfbEncrypt(text, FSessionKey, 4);
}

std::string TAgentThread::DecryptRequest(std::string_view body) const {
  std::lock_guard<std::mutex> g(FLock);
  if (FAesReplies) return AesCfbDecrypt(body, AgentSettings()->Password);
  return TwofishCfbDecrypt(body, FSessionKey);
}

bool TAgentThread::SendUnsolicited(const std::string& text) {
  if (!FDiscovery.load()) return false;
  std::shared_ptr<TClientSocket> client;
  {
    std::lock_guard<std::mutex> g(FLock);
    client = FClient;
  }
  if (!client) return false;
  return client->SendBytes(EncryptReply(text));
}

void TAgentThread::FlushThreadLog() {
  struct Pending {
    std::string* text;
    int kind;
  } pending[] = {{&FLogInfo, 1}, {&FLogBadPacket, 0}, {&FLogWarning, 2}, {&FLogError, 5}};
  for (const Pending& p : pending) {
    if (p.text->empty()) continue;
    std::string message = TrimText(*p.text);
    if (!message.empty()) WriteAgentLog(FPeerAddress, message, p.kind);
    p.text->clear();
  }
  if (!FMemoText.empty()) {
    std::string line = TrimText(FMemoText);
    FMemoText.clear();
    if (!line.empty()) FHost->AddLogLine(line);
  }
}

// ---------------------------------------------------------------------------------------------
// Discovery connection and relays

std::shared_ptr<TAgentThread> DiscoveryConnection() {
  std::lock_guard<std::mutex> g(DiscoveryLock());
  return DiscoveryHolder();
}

// The active agent's workers have relays of the same names for its server link.
namespace passive {

void RelayHostResult(const std::string& message, double changedTime) {
  if (linkutil::NowDateTime() - changedTime >= kFiveSeconds) return;
  // The holder is kept alive by this reference; a connection that ended meanwhile is no longer
  // a discovery connection and sends nothing.
  if (auto holder = DiscoveryConnection()) holder->SendUnsolicited(message);
}

void RelayLanScanned(TPassiveHost& host, const std::string& statusMessage, double testTime,
                     int threadsUsed) {
  if (auto holder = DiscoveryConnection()) holder->SendUnsolicited(statusMessage);
  host.AddLogLine("LAN scanned, test time: " + FloatToDotStr(testTime) + " sec, " +
                  std::to_string(threadsUsed) + " threads");
}

void RelayNextLan(int lanId) {
  if (auto holder = DiscoveryConnection()) {
    holder->SendUnsolicited("orviknetGetLAN\n" + std::to_string(lanId) + "\n\r");
  }
}

}  // namespace passive

void ResetConnectionNotices() { gEmptyPasswordNoticed = false; }

}  // namespace orvik
