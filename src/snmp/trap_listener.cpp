#include "snmp/trap_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/exceptions.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "platform/main_loop.h"
#include "snmp/trap_filter.h"

namespace orvik {

bool TrapFloodCheck = true;
int32_t TrapFloodLimit = 1800;
TDateTime TrapFloodWindow = 1.0 / 1440;
bool TrapFloodPause = true;
TDateTime TrapFloodPauseTime = 1.0 / 1440;

void ResetTrapFloodParams() {
  TrapFloodCheck = true;
  TrapFloodLimit = 1800;
  TrapFloodWindow = 1.0 / 1440;
  TrapFloodPause = true;
  TrapFloodPauseTime = 1.0 / 1440;
}

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr int kMaxDatagram = 8191;
// Datagrams read in one step on the main loop before other work gets its turn.
constexpr int kDatagramsPerStep = 32;

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (#" + std::to_string(err) + ")";
}

}  // namespace

// ---- filter list

int TTrapFilterList::IndexOfTestID(int32_t testID) const {
  for (size_t i = 0; i < FList.size(); ++i) {
    if (FList[i].TestID == testID) return static_cast<int>(i);
  }
  return -1;
}

void TTrapFilterList::AddFilter(const TTrapFilterEx& newFilter) {
  const int i = IndexOfTestID(newFilter.TestID);
  if (i >= 0) {
    FList[static_cast<size_t>(i)] = newFilter;
  } else {
    FList.push_back(newFilter);
  }
}

void TTrapFilterList::DelTrapTest(int32_t testID) {
  const int i = IndexOfTestID(testID);
  if (i >= 0) FList.erase(FList.begin() + i);
}

// ---- the UDP socket

// The listening socket. The main thread opens, reads and closes it; the main loop watches it.
struct TTrapListener::TSocket {
  int Fd = -1;
  int BoundPort = 0;
  bool Open = false;
  platform::TFdWatch Watch;

  ~TSocket() { Close(); }

  void Listen(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      throw EOrvikError("Cannot resolve interface address " + address + ": " + gai_strerror(rc));
    }
    sockaddr_in local{};
    std::memcpy(&local, res->ai_addr, sizeof local);
    freeaddrinfo(res);

    Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) throw EOrvikError(ErrnoText("socket", errno));
    int one = 1;
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int err = errno;
      Close();
      throw EOrvikError(ErrnoText("bind", err));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&bound), &len);
    BoundPort = ntohs(bound.sin_port);
    Open = true;
  }

  // The watch ends before the descriptor is closed, so the loop never sees a stale number.
  void Close() {
    Open = false;
    Watch.Cancel();
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }

  // One datagram without waiting; false when none is waiting.
  bool Receive(std::string& data, std::string& sender) {
    char buf[kMaxDatagram];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(Fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    sender = text;
    data.assign(buf, static_cast<size_t>(n));
    return true;
  }
};

// ---- listener

TTrapListener::TTrapListener(TTrapListenerEnv env) : FEnv(std::move(env)) {
  if (!FEnv.Now) FEnv.Now = [] { return NowLocal(); };
  if (!FEnv.WatchReadable) {
    FEnv.WatchReadable = [](int fd, std::function<void()> onReadable) {
      return platform::MainLoop().WatchReadable(fd, std::move(onReadable));
    };
  }
  if (!FEnv.SetTimer) {
    FEnv.SetTimer = [](std::chrono::milliseconds interval, std::function<void()> fn) {
      return platform::MainLoop().SetTimer(interval, std::move(fn));
    };
  }
  if (!FEnv.KillTimer) FEnv.KillTimer = [](uint64_t id) { platform::MainLoop().KillTimer(id); };
  if (!FEnv.Config) {
    FEnv.Config = [] {
      const TAgentSettingsPtr s = AgentSettings();
      return TTrapListenerConfig{s->Tests.SNMPTrap, s->TrapListener_Interface,
                                 s->TrapListener_Port};
    };
  }
  if (!FEnv.Log) {
    FEnv.Log = [](const std::string& message, int kind) {
      WriteAgentLog(AgentSettings()->ServiceName, message, kind);
    };
  }
}

TTrapListener::~TTrapListener() {
  // No events from here on: the owner is going away.
  FStatusChangedEvent = nullptr;
  StopListen(false);
  EnableTimer(false);
  UDPSocket.reset();
}

void TTrapListener::Log(const std::string& message, int kind) { FEnv.Log(message, kind); }

void TTrapListener::StatusChanged() {
  if (FStatusChangedEvent) FStatusChangedEvent();
}

void TTrapListener::EnableTimer(bool on) {
  if (on && FTimerId == 0) {
    FTimerId = FEnv.SetTimer(std::chrono::milliseconds(1000), [this] { OnTrapTimer(); });
  } else if (!on && FTimerId != 0) {
    FEnv.KillTimer(FTimerId);
    FTimerId = 0;
  }
}

void TTrapListener::SetErrorStatus(const std::string& text) {
  if (FReplyDataEvent) FReplyDataEvent("orvikcSNMPTrapAppEvent\n1\n" + text + "\n\r");
}

void TTrapListener::RemoveErrorStatus() {
  if (FReplyDataEvent) FReplyDataEvent("orvikcSNMPTrapAppEvent\n0\n\n\r");
}

int TTrapListener::Port() const {
  if (UDPSocket && UDPSocket->Open) return UDPSocket->BoundPort;
  return FPort;
}

void TTrapListener::SetPort(int value) {
  if (value == Port() || Status == tlsClosed) return;
  StopListen(false);
  StartListen();
}

void TTrapListener::StartListen() {
  FTrapsDisabledAt = 0;
  if (Status == tlsFatalError) {
    SetErrorStatus("Initialization error");
    return;
  }
  if (Status == tlsOpen || Count() == 0) return;
  const TTrapListenerConfig config = FEnv.Config();
  if (!config.Enabled) {
    SetErrorStatus("600 - operation is not allowed");
    return;
  }
  try {
    UDPSocket.reset();
    FPort = config.Port;
    if (config.Port < 0 || config.Port > 65535) {
      throw EOrvikError("Invalid port number " + std::to_string(config.Port));
    }
    auto sock = std::make_shared<TSocket>();
    sock->Listen(config.Interface, config.Port);
    UDPSocket = sock;
    sock->Watch = FEnv.WatchReadable(sock->Fd, [this] { ReadDatagrams(); });
    EnableTimer(true);
    Status = tlsOpen;
    RemoveErrorStatus();
    Log("SNMP Trap Listener: UDP port #" + std::to_string(Port()) + " opened for listening", 6);
  } catch (const std::exception& e) {
    UDPSocket.reset();
    Status = tlsError;
    LastError = e.what();
    SetErrorStatus("Cannot open server socket");
    Log(std::string("SNMP Trap Listener. Listen error: ") + e.what(), 5);
  }
  StatusChanged();
}

void TTrapListener::StopListen(bool pause) {
  if (Status == tlsFatalError) {
    SetErrorStatus("Initialization error");
    return;
  }
  if (Status == tlsClosed) return;
  EnableTimer(pause);
  if (UDPSocket) {
    UDPSocket->Close();
    UDPSocket.reset();
  }
  Status = pause ? tslWarning : tlsClosed;
  Log("SNMP Trap Listener: UDP port closed", 6);
  StatusChanged();
}

void TTrapListener::ReadDatagrams() {
  // A datagram may close the socket (the flood guard) or replace it; keep this one alive and
  // stop reading as soon as it is no longer the open socket.
  const std::shared_ptr<TSocket> s = UDPSocket;
  if (!s) return;
  std::string data, sender;
  for (int i = 0; i < kDatagramsPerStep && s->Open && s == UDPSocket && s->Receive(data, sender);
       ++i) {
    OnTrapDatagram(data, sender);
  }
}

void TTrapListener::OnTrapTimer() {
  if (Status == tlsOpen) return;
  const TDateTime now = FEnv.Now();
  const bool setBack = now < FTrapsDisabledAt;
  const bool pauseOver = FTrapsDisabledAt != 0 && now > FTrapsDisabledAt + TrapFloodPauseTime;
  if ((setBack || pauseOver) && Count() > 0) StartListen();
}

void TTrapListener::OnTrapDatagram(const std::string& datagram, const std::string& senderAddress) {
  if (datagram.empty()) return;
  const TDateTime now = FEnv.Now();
  ++FTrapsTotal;
  if (FTrapsPointTime > now + 1.0 / kSecondsPerDay || now > FTrapsPointTime + TrapFloodWindow) {
    FTrapsPointTime = now;
    FTrapsLatest = 1;
    FTrapsLatestFiltered = 0;
  } else {
    ++FTrapsLatest;
    if (TrapFloodCheck && FTrapsLatest > TrapFloodLimit) {
      // A burst within the first second is rated per second rather than divided by zero.
      const double seconds = std::max((now - FTrapsPointTime) * kSecondsPerDay, 1.0);
      const long long rate = std::llround(FTrapsLatest * 60.0 / seconds);
      Log("Too many traps received (" + std::to_string(rate) + " msg/min)", 5);
      SetErrorStatus("Too many traps received");
      FTrapsLatest = 0;
      if (TrapFloodPause) {
        FTrapsDisabledAt = now;
        LastError = "Trap listener will be disabled for the next " +
                    std::to_string(std::llround(TrapFloodPauseTime * kSecondsPerDay)) + " sec";
        Log(LastError, 5);
        StopListen(true);
        return;
      }
    }
  }
  try {
    ProcessDatagram(datagram, senderAddress, now);
  } catch (const std::exception& e) {
    if (now - LastExceptionTime > 1.0 / 1440) {
      LastExceptionTime = now;
      Log(std::string("SNMP Trap Listener Error: ") + e.what(), 5);
    }
  }
}

void TTrapListener::ProcessDatagram(const std::string& datagram, const std::string& senderAddress,
                                    TDateTime) {
  if (!Trap.DecodeTrap(datagram.data(), static_cast<int>(datagram.size()), senderAddress)) return;
  const std::string agentItem = "\r\n" + Trap.FTrapHost + "\r\n";
  const std::string specItem = "\r\n" + std::to_string(Trap.FSpecTrap) + "\r\n";
  const std::string entItem = "\r\n" + Trap.FEnterprise + "\r\n";
  for (int i = Count() - 1; i >= 0; --i) {
    // Matching works on a copy, so the stored filters never change.
    TTrapFilterEx filter = FList[static_cast<size_t>(i)];
    int state = 0;
    std::string text;
    const bool match = (filter.Filter1InUse && TrapMatchesFilter(Trap, agentItem, specItem, entItem,
                                                                 filter.Filter1, state, text)) ||
                       (filter.Filter2InUse && TrapMatchesFilter(Trap, agentItem, specItem, entItem,
                                                                 filter.Filter2, state, text));
    if (!match) continue;
    ++FTrapsFiltered;
    ++FTrapsLatestFiltered;
    if (FReplyDataEvent) FReplyDataEvent(TrapForwardMessage(senderAddress, datagram));
    return;
  }
}

std::string TrapForwardMessage(const std::string& senderAddress, const std::string& datagram) {
  return "orvikcSNMPTrap\n" + senderAddress + "\n" + std::to_string(datagram.size()) + "\n" +
         datagram + "\n\r";
}

TTrapListener& GlobalTrapListener() {
  static TTrapListener* listener = new TTrapListener();
  return *listener;
}

}  // namespace orvik
