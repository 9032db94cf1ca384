#include "passive/agent_thread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>

#include "common/ip_list.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/answer_watch.h"
#include "core/handlers.h"
#include "core/link_crypto.h"
#include "core/login_block.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "passive/passive_settings.h"
#include "passive/passive_upgrade.h"

namespace orvik {

namespace {

constexpr double kFiveSeconds = 5.0 / 86400.0;
constexpr int kSendTimeoutMs = 10000;
constexpr const char* kBadPacket = "Invalid request packet received (wrong password?)";
// Every request that does not decode, whatever the detail, is counted under this text.
constexpr const char* kBadPacketGroup = "Invalid request packet received";
constexpr const char* kUncheckedBudgetRefusal =
    "Request refused: too many unchecked request bytes are waiting";
constexpr const char* kLargeFrameRefusal =
    "Request refused: too many large request bytes are waiting";
// A large frame refused because the caller's own address already holds one, however free the
// shared budget is: what that caller did, so it is said as such and counted with its address.
constexpr const char* kLargeFrameOwnRefusal =
    "Request refused: another large request from this address is still being read or handled";
// Lines of requests that deciphered: a caller who knows the password, or replays a captured
// request of one, can repeat them at will. Each kind is counted under one text, whatever the
// command or the detail of its lines.
constexpr const char* kNotAllowedGroup = "Management or upload request not allowed";
constexpr const char* kUnknownCommandGroup = "Unknown command received";
constexpr const char* kDiscoveryRefusalGroup = "Discovery request refused";
constexpr const char* kHandlerErrorGroup = "Error while handling a request";
// The most one read of a request takes.
constexpr std::size_t kReadChunk = 16384;
constexpr const char* kNotAllowed = "600\nOperation is not allowed";

bool IsOneOf(const std::vector<std::string>& names, const std::string& command) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

bool IsUploadCommand(const std::string& command) { return IsOneOf(UploadRequestNames(), command); }

bool IsManageCommand(const std::string& command) { return IsOneOf(ManageRequestNames(), command); }

// The failure-log note of a remote-management request refused to its caller.
std::string NotAllowedNote(const std::string& command, const char* allowKey,
                           const char* addressKey) {
  return "\"" + command + "\" is not allowed (600): " + allowKey +
         "=1 in [RemoteManagment] of orvik.ini and the caller's address in " + addressKey +
         " allow it\r\n";
}

std::mutex& DiscoveryLock() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<TAgentThread>& DiscoveryHolder() {
  static auto* holder = new std::shared_ptr<TAgentThread>();
  return *holder;
}

std::atomic<bool> gEmptyPasswordNoticed{false};

// Bytes buffered beyond their free share by callers whose password hash is not yet checked.
std::atomic<std::size_t> gUncheckedBytes{0};

// What the large request frames of all connections draw from kLargeFrameBudget.
std::atomic<std::size_t> gLargeFrameBytes{0};

// The addresses whose connections hold a large frame now (at most one each), under the lock
// that also orders the changes of gLargeFrameBytes.
struct TLargeFrameHolders {
  std::mutex Lock;
  std::set<std::string> Addresses;
};

TLargeFrameHolders& LargeFrameHolders() {
  static auto* holders = new TLargeFrameHolders();
  return *holders;
}

// Hash sizes of the authentication block: MD5 (mode 3), and 64 bytes less the first 8.
constexpr std::int64_t kMd5HashSize = 16;
constexpr std::int64_t kShaHashSize = 56;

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

THeadVerdict CheckRequestHead(std::string_view buffer, std::string_view password) {
  if (buffer.size() < 8) return THeadVerdict::NeedMore;
  const int mode = static_cast<unsigned char>(buffer[4]);
  const int cipher = static_cast<unsigned char>(buffer[5]);
  if (mode == 2) return THeadVerdict::Unchecked;
  if ((mode != 3 && mode != 5 && mode != 6) || (cipher != kCipherTwofish && cipher != kCipherAes)) {
    return THeadVerdict::Refused;
  }
  const std::int64_t d = DecodeLength(buffer.data() + 6, 2);
  if (d != (mode == 3 ? kMd5HashSize : kShaHashSize)) return THeadVerdict::Refused;
  const std::int64_t size = static_cast<std::int64_t>(buffer.size());
  std::int64_t need = 8 + d;
  std::string_view salt;
  if (mode != 3) {
    if (size < need + 2) return THeadVerdict::NeedMore;
    const std::int64_t s = DecodeLength(buffer.data() + need, 2);
    salt = buffer.substr(static_cast<std::size_t>(need + 2), static_cast<std::size_t>(
                                                                  std::min(s, size - need - 2)));
    need += 2 + s;
  }
  if (size < need) return THeadVerdict::NeedMore;
  const std::string_view expected = buffer.substr(8, static_cast<std::size_t>(d));
  return SameBytes(HashPassword(mode, password, salt), expected)
             ? THeadVerdict::Proven
             : THeadVerdict::Refused;
}

std::string CutLogText(std::string_view text) {
  if (text.size() <= kMaxLogText) return std::string(text);
  return std::string(text.substr(0, kMaxLogText)) + " [" +
         std::to_string(text.size() - kMaxLogText) + " more bytes cut]";
}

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

TAgentThread::TAgentThread(std::shared_ptr<TPassiveHost> host) : FHost(std::move(host)) {}

TAgentThread::~TAgentThread() {
  ReleaseUnchecked();
  ReleaseLargeFrame();
}

void TAgentThread::Terminate() {
  FTerminated = true;
  // Shutting the connection down also wakes the loop's wait.
  std::lock_guard<std::mutex> g(FLock);
  if (FClient) FClient->Close();
}

void TAgentThread::CloseConnection() {
  // A connection that is closed no longer holds the discovery exchange nor a share of the
  // large-frame budget: a handshake or a large request that comes once the caller has seen the
  // close is not refused for them.
  LeaveDiscovery();
  ReleaseLargeFrame();
  std::lock_guard<std::mutex> g(FLock);
  if (FClient) FClient->Close();
}

void TAgentThread::LeaveDiscovery() {
  // Only a connection that took part in the discovery exchange can hold it.
  if (!FDiscovery.load()) return;
  std::lock_guard<std::mutex> g(DiscoveryLock());
  if (DiscoveryHolder().get() == this) DiscoveryHolder().reset();
  FDiscovery = false;
}

void TAgentThread::ConnectionStarted() {
  FPeerAddress = FClient->PeerAddress();
  FRequest.clear();
  FRequestSeen = false;
  FHeadProven = false;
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
  LeaveDiscovery();
}

void TAgentThread::Attach(std::shared_ptr<TClientSocket> client) {
  FTerminated = false;
  std::lock_guard<std::mutex> g(FLock);
  FClient = std::move(client);
}

void TAgentThread::RunConnection(std::shared_ptr<TClientSocket> client) {
  if (client) Attach(std::move(client));
  if (!FClient) return;
  FFrameStarted = TClock::now();
  ConnectionStarted();
  // "Timeout" (milliseconds; 0 switches it off) bounds the time to each whole frame: the first
  // from the accept, a later one on a discovery connection from its first byte. It counts from
  // there, not from the last byte, so a caller that sends a byte now and then cannot keep the
  // connection, nor the share of a large frame, for ever. Between frames a discovery connection
  // has no limit, and an upload's file data none.
  const int timeoutMs = AgentSettings()->Timeout;
  // A caller taken from a queue has mostly sent its request already: read before waiting.
  bool readFirst = true;
  try {
    while (!FTerminated.load() && FClient->Connected()) {
      if (readFirst) {
        readFirst = false;
        if (!HandleRequest()) break;
        continue;
      }
      int waitMs = -1;
      if (timeoutMs > 0 && !FUpload && (!FRequestSeen || !FRequest.empty())) {
        const TClock::time_point deadline = FFrameStarted + std::chrono::milliseconds(timeoutMs);
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0) break;
        waitMs = static_cast<int>(left);
      }
      pollfd fd{FClient->Handle(), POLLIN, 0};
      int n = ::poll(&fd, 1, waitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0 || FTerminated.load()) continue;
      if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!HandleRequest()) break;
      }
    }
  } catch (...) {
    // A failure of the loop itself ends the connection quietly.
  }
  // A transfer that did not finish leaves its partial file for the next upload to replace.
  FUpload.reset();
  ConnectionEnded();
  ReleaseBuffers();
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
  FLogRefused.clear();
  FLogWarning.clear();
  FLogError.clear();
  if (FUpload) return HandleUploadBytes();

  bool peerClosed = false;
  bool readAny = false;
  char chunk[kReadChunk];
  for (;;) {
    std::size_t room = sizeof chunk;
    const bool unproven = !FHeadProven && !FDiscovery.load();
    if (unproven) {
      // One byte beyond the bound is enough to see that a caller went past it.
      room = std::min(room, kMaxUncheckedBytes + 1 - std::min(FRequest.size(), kMaxUncheckedBytes));
    }
    ssize_t n = ::recv(FClient->Handle(), chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      readAny = true;
      // A later frame's time counts from its first byte (the first frame's from the accept).
      if (FRequest.empty() && FRequestSeen) FFrameStarted = TClock::now();
      FRequest.append(chunk, static_cast<std::size_t>(n));
      // Check the declared length as soon as it is known, before the buffer can grow to it.
      if (FRequest.size() >= 4) {
        std::int32_t declared = FrameLength(FRequest);
        if (declared < 0 || static_cast<std::size_t>(declared) > kMaxRequestFrame) {
          FRequest.clear();
          RefuseRequest(
              "Invalid request packet received (length " + std::to_string(declared) + ")",
              kBadPacketGroup);
          return false;
        }
        if (unproven && !CheckUnproven()) return false;
        if ((FHeadProven || FDiscovery.load()) && !ChargeLargeFrame()) return false;
        // A whole frame is handled before anything after it is read: an upload's file data
        // follows its command, and needs no room in the unchecked bound.
        if (unproven && IsCompleteFrame(FRequest)) break;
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
      std::string frame = TakeFrame(4 + static_cast<std::size_t>(FrameLength(FRequest)));
      HandleFrame(frame, true);
      ReleaseLargeFrame();
      if (!FDiscovery.load()) break;
    }
    // The start of the next frame came with this read; its time counts once the ones before it
    // are handled, as nothing more of it was read meanwhile.
    if (!FRequest.empty()) FFrameStarted = TClock::now();
  } else if (IsCompleteFrame(FRequest)) {
    // Only the frame is the request; bytes after it are file data of an upload it starts.
    std::string frame = TakeFrame(4 + static_cast<std::size_t>(FrameLength(FRequest)));
    ReleaseUnchecked();
    HandleFrame(frame, false, !FRequest.empty());
    ReleaseLargeFrame();
    if (FUpload && !FRequest.empty()) {
      EndUpload(FRequest);
    }
    FRequest.clear();
  }
  FlushThreadLog();
  return !peerClosed;
}

bool TAgentThread::CheckUnproven() {
  std::string refusal;
  const char* group = kBadPacketGroup;
  TRepeatScope scope = TRepeatScope::Source;
  TAgentSettingsPtr settings = AgentSettings();
  // Without a password the decoding step refuses the request and says why. A complete frame is
  // left to the decoder, which checks the same hash: a mode-6 hash costs thousands of rounds.
  const bool decideNow = !settings->Password.empty() && !IsCompleteFrame(FRequest);
  const THeadVerdict verdict =
      decideNow ? CheckRequestHead(FRequest, settings->Password) : THeadVerdict::Unchecked;
  if (verdict == THeadVerdict::Proven) {
    FHeadProven = true;
    ReleaseUnchecked();
    return true;
  }
  const std::size_t declared = 4 + static_cast<std::size_t>(FrameLength(FRequest));
  if (verdict == THeadVerdict::Refused) {
    refusal = kBadPacket;
  } else if (FRequest.size() >= 8 && FRequest[4] == 2 && declared > kMaxUncheckedBytes) {
    // Mode 2 proves nothing before its last byte: its frames stay within the unchecked bound.
    refusal = "Invalid request packet received (length " + std::to_string(declared - 4) + ")";
  } else if (FRequest.size() > kMaxUncheckedBytes) {
    refusal = kBadPacket;
  } else {
    const std::size_t beyondFree =
        FRequest.size() > kFreeUncheckedBytes ? FRequest.size() - kFreeUncheckedBytes : 0;
    if (beyondFree > FUncheckedCharged) {
      const std::size_t more = beyondFree - FUncheckedCharged;
      if (gUncheckedBytes.fetch_add(more) + more > kUncheckedBudget) {
        gUncheckedBytes.fetch_sub(more);
        refusal = group = kUncheckedBudgetRefusal;
        scope = TRepeatScope::Agent;  // a budget all callers share
      } else {
        FUncheckedCharged = beyondFree;
      }
    }
  }
  if (refusal.empty()) return true;
  FRequest.clear();
  ReleaseUnchecked();
  RefuseRequest(refusal, group, scope);
  return false;
}

void TAgentThread::ReleaseUnchecked() {
  if (FUncheckedCharged == 0) return;
  gUncheckedBytes.fetch_sub(FUncheckedCharged);
  FUncheckedCharged = 0;
}

bool TAgentThread::ChargeLargeFrame() {
  if (FFrameCharged != 0) return true;
  const std::size_t size = 4 + static_cast<std::size_t>(FrameLength(FRequest));
  if (size <= kFreeFrameBytes) return true;
  const std::size_t charge = 2 * size;
  bool ownFrameHeld = false;
  {
    // One large frame at a time per address: a caller that opens many connections, or comes
    // back at each Timeout, holds at most one share and leaves the rest to the others.
    TLargeFrameHolders& holders = LargeFrameHolders();
    std::lock_guard<std::mutex> g(holders.Lock);
    if (holders.Addresses.count(FPeerAddress) != 0) {
      ownFrameHeld = true;
    } else if (gLargeFrameBytes.load() + charge <= kLargeFrameBudget) {
      holders.Addresses.insert(FPeerAddress);
      gLargeFrameBytes.fetch_add(charge);
      FFrameCharged = charge;
    }
  }
  if (FFrameCharged == 0) {
    FRequest.clear();
    if (ownFrameHeld) {
      RefuseRequest(kLargeFrameOwnRefusal, kLargeFrameOwnRefusal, TRepeatScope::Source);
    } else {
      RefuseRequest(kLargeFrameRefusal, kLargeFrameRefusal, TRepeatScope::Agent);
    }
    return false;
  }
  // One buffer of the frame's final size, with room for the reads that may end past it,
  // instead of copies made while the buffer grows.
  FRequest.reserve(size + 2 * kReadChunk);
  return true;
}

void TAgentThread::ReleaseLargeFrame() {
  if (FFrameCharged == 0) return;
  {
    TLargeFrameHolders& holders = LargeFrameHolders();
    std::lock_guard<std::mutex> g(holders.Lock);
    holders.Addresses.erase(FPeerAddress);
    gLargeFrameBytes.fetch_sub(FFrameCharged);
  }
  FFrameCharged = 0;
}

std::string TAgentThread::TakeFrame(std::size_t size) {
  // Only the bytes read past the frame are copied: the frame keeps the buffer.
  std::string rest = FRequest.substr(size);
  FRequest.resize(size);
  std::string frame;
  frame.swap(FRequest);
  FRequest = std::move(rest);
  return frame;
}

void TAgentThread::ReleaseBuffers() {
  // A cached thread keeps no capacity of its last caller's buffers.
  ReleaseUnchecked();
  ReleaseLargeFrame();
  std::string().swap(FRequest);
  std::string().swap(FLogInfo);
  std::string().swap(FLogBadPacket);
  std::string().swap(FLogRefused);
  std::string().swap(FLogWarning);
  std::string().swap(FLogError);
  std::string().swap(FMemoText);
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

void TAgentThread::HandleFrame(std::string& frame, bool discoveryFrame, bool bytesFollow) {
  FRequestSeen = true;
  try {
    std::string text;
    bool decoded = false;
    bool logSuccess = true;
    if (discoveryFrame) {
      text = DecryptRequest(std::string_view(frame).substr(4));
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
      if (gEmptyPasswordNoticed.load(std::memory_order_relaxed)) gEmptyPasswordNoticed = false;
      logSuccess = settings->LogSuccess;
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
        RefuseRequest(e.what(), kBadPacketGroup);
        return;
      }
      std::lock_guard<std::mutex> g(FLock);
      FSessionKey = sessionKey;
      FAesReplies = cipher == kCipherAes;
    }
    // The request text holds what is needed of the frame: a large frame is not kept beside it.
    std::string().swap(frame);
    if (!decoded) {
      RefuseRequest(kBadPacket, kBadPacketGroup);
      return;
    }
    std::string command, params;
    std::size_t lf = text.find('\n');
    if (lf == std::string::npos) {
      command = TrimText(text);
    } else {
      command = TrimText(std::string_view(text).substr(0, lf));
      // The parameters take over the text's buffer instead of a copy of it.
      text.erase(0, lf + 1);
      params = std::move(text);
    }
    // Only an upgrade command may have its file data in the same read; any other read that
    // holds more than one frame is not a request (two requests back to back are refused).
    if (bytesFollow && !IsUploadCommand(command)) {
      RefuseRequest(kBadPacket, kBadPacketGroup);
      return;
    }
    // Built only when the success log will take it.
    if (logSuccess) FLogInfo += "Connection established\r\n";

    TAfterReply after = TAfterReply::None;
    std::string reply;
    if (!command.empty()) {
      // A handler that loops over exchanges with a device ends once the caller has closed the
      // connection or the agent stops: nobody could read its reply.
      const TConnectionAnswerWatch watch(FClient->Handle(), &FTerminated);
      const TAnswerWatchScope scope(&watch);
      reply = Dispatch(command, params, after);
    }
    // The request is handled: its text and its share of the large-frame budget go before the
    // reply does, so that a caller that has its answer can send its next large request at once.
    std::string().swap(command);
    std::string().swap(params);
    std::string().swap(text);
    ReleaseLargeFrame();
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

  if (IsManageCommand(command)) {
    TAgentSettingsPtr s = AgentSettings();
    if (!PeerPermitted(s->AllowManage, s->ManageAddr, FPeerAddress)) {
      FLogRefused += NotAllowedNote(command, "AllowManage", "ManageAddr");
      return kNotAllowed;
    }
    if (command == "GetSettings") return PassiveGetSettingsReply(params);
    if (command == "SetSettings") return PassiveSetSettingsRequest(params);
    if (command == "ReloadCfg") {
      LoadAgentSettings(false);
    } else {
      after = command == "QUIT" ? TAfterReply::Quit : TAfterReply::Restart;
    }
    return "200\nOk";
  }

  if (IsUploadCommand(command)) {
    TAgentSettingsPtr s = AgentSettings();
    if (!PeerPermitted(s->AllowUpdates, s->UpdateAddr, FPeerAddress)) {
      FLogRefused += NotAllowedNote(command, "AllowUpdates", "UpdateAddr");
      return kNotAllowed;
    }
    return TPassiveUpload::Start(command, params, FUpload);
  }

  AddWarning("Unknown command received: \"" + command + "\"\r\n", kUnknownCommandGroup);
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
  if (!log.empty()) AddWarning(log, kDiscoveryRefusalGroup);
  return reply;
}

void TAgentThread::AddWarning(const std::string& text, const char* group) {
  if (FLogWarning.empty()) FWarningGroup = group;
  FLogWarning += text;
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

void TAgentThread::RefuseRequest(const std::string& text, const char* group, TRepeatScope scope) {
  if (FLogBadPacket.empty()) {
    FBadPacketGroup = group;
    FBadPacketScope = scope;
  }
  FLogBadPacket += text + "\r\n";
  // Logged before the close: whoever sees the connection closed sees the refusal counted.
  FlushThreadLog();
  CloseConnection();
}

void TAgentThread::FlushThreadLog() {
  struct Pending {
    std::string* text;
    int kind;
    bool collapsed;   // a caller can repeat it at will
    std::string group;
    TRepeatScope scope;
  } pending[] = {{&FLogInfo, 1, false, {}, TRepeatScope::Source},
                 {&FLogBadPacket, 0, true, FBadPacketGroup, FBadPacketScope},
                 // These three come of requests that deciphered: their caller knows the
                 // password, or replays a request of one. Each kind is named within a bound of
                 // its own.
                 {&FLogRefused, 2, true, kNotAllowedGroup, TRepeatScope::NamedSource},
                 {&FLogWarning, 2, true, FWarningGroup, TRepeatScope::NamedSource},
                 {&FLogError, 5, true, kHandlerErrorGroup, TRepeatScope::NamedSource}};
  for (const Pending& p : pending) {
    if (p.text->empty()) continue;
    std::string message = CutLogText(TrimText(*p.text));
    p.text->clear();
    if (message.empty()) continue;
    if (p.collapsed) {
      WriteAgentLogCollapsed(FPeerAddress, message, p.kind, p.group, p.scope);
    } else {
      WriteAgentLog(FPeerAddress, message, p.kind);
    }
  }
  if (!FMemoText.empty()) {
    std::string line = CutLogText(TrimText(FMemoText));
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

std::size_t LargeFrameBytesHeld() { return gLargeFrameBytes.load(); }

}  // namespace orvik
