// The active agent's SNMP trap listener: a UDP port whose datagrams are decoded as traps,
// matched against the trap filters the server installed, and forwarded over the server link
// when a filter matches. A flood guard counts datagrams per time window and closes the port
// for a while when too many arrive; a one-second timer reopens it.
//
// Everything here runs on the main thread: the socket's datagrams and the timer ticks arrive
// through the main loop, and the trap filter requests call in from the dispatcher on the same
// thread. The main loop watches the socket and calls the reading step when data waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/server_vocabulary.h"
#include "common/dates.h"
#include "platform/main_loop.h"
#include "snmp/snmp_trap.h"

namespace orvik {

// One filter installed by the server: up to two sub-filters, either of which may match.
struct TTrapFilterEx {
  int32_t TestID = 0;
  TTrapFilter Filter1;
  TTrapFilter Filter2;
  bool Filter1InUse = false;
  bool Filter2InUse = false;
};

// Owned copies of the filters, at most one per TestID.
class TTrapFilterList {
 public:
  int Count() const { return static_cast<int>(FList.size()); }
  int IndexOfTestID(int32_t testID) const;
  const TTrapFilterEx& GetFilter(int index) const { return FList.at(static_cast<size_t>(index)); }
  // Overwrites the filter with the same TestID, or appends a copy.
  void AddFilter(const TTrapFilterEx& newFilter);
  void DelTrapTest(int32_t testID);
  void Clear() { FList.clear(); }

 protected:
  std::vector<TTrapFilterEx> FList;
};

// The numbers match TTrapState of the status window.
enum TTrapListenerStatus : int {
  tlsClosed = 0,
  tlsOpen = 1,
  tslWarning = 2,  // paused by the flood guard
  tlsError = 3,    // open or close failed
  tlsFatalError = 4,
};

// Flood-guard parameters, process-wide (main thread only). Spans are in days.
extern bool TrapFloodCheck;
extern int32_t TrapFloodLimit;
extern TDateTime TrapFloodWindow;
extern bool TrapFloodPause;
extern TDateTime TrapFloodPauseTime;
// Puts the five parameters back to their defaults (true, 1800, one minute, true, one minute).
void ResetTrapFloodParams();

// Where the listener's port comes from.
struct TTrapListenerConfig {
  bool Enabled = true;  // the "SNMPTrap" test flag
  std::string Interface = "0.0.0.0";
  int32_t Port = 162;
};

// What the listener needs from its surroundings; empty members get the process's own (the
// main loop, the local clock, the settings block, the agent log).
struct TTrapListenerEnv {
  std::function<TDateTime()> Now;
  // Calls the function on the main thread whenever the socket has data, until the watch ends.
  std::function<platform::TFdWatch(int fd, std::function<void()>)> WatchReadable;
  std::function<uint64_t(std::chrono::milliseconds, std::function<void()>)> SetTimer;
  std::function<void(uint64_t)> KillTimer;
  std::function<TTrapListenerConfig()> Config;
  std::function<void(const std::string& message, int kind)> Log;
};

class TTrapListener : public TTrapFilterList {
 public:
  explicit TTrapListener(TTrapListenerEnv env = {});
  ~TTrapListener();
  TTrapListener(const TTrapListener&) = delete;
  TTrapListener& operator=(const TTrapListener&) = delete;

  void StartListen();
  void StopListen(bool pause);
  void SetErrorStatus(const std::string& text);
  void RemoveErrorStatus();

  // The bound port while open, else the last configured port (0 before the first start).
  int Port() const;
  // A different value while the listener is not closed stops it and starts it again, which
  // reopens the port from the settings.
  void SetPort(int value);

  void OnTrapTimer();
  // One received datagram (at most 8191 bytes) and its sender's dotted IPv4 address.
  void OnTrapDatagram(const std::string& datagram, const std::string& senderAddress);

  TTrapListenerStatus Status = tlsClosed;
  std::string LastError;
  int32_t FTrapsTotal = 0;
  int32_t FTrapsLatest = 0;
  int32_t FTrapsFiltered = 0;
  int32_t FTrapsLatestFiltered = 0;
  TDateTime FTrapsPointTime = 0;
  TDateTime FTrapsDisabledAt = 0;
  TDateTime LastExceptionTime = 0;
  // Hands a message to the server link.
  std::function<void(const std::string&)> FReplyDataEvent;
  // Tells the status window that Status changed.
  std::function<void()> FStatusChangedEvent;

  bool TimerEnabled() const { return FTimerId != 0; }

 private:
  struct TSocket;
  void EnableTimer(bool on);
  void Log(const std::string& message, int kind);
  void StatusChanged();
  void ProcessDatagram(const std::string& datagram, const std::string& senderAddress,
                       TDateTime now);
  void ReadDatagrams();

  TTrapListenerEnv FEnv;
  TTrapPDU Trap;
  std::shared_ptr<TSocket> UDPSocket;
  uint64_t FTimerId = 0;
  int FPort = 0;
};

// The process's one listener (active agent only), created on first use on the main thread
// and never freed.
TTrapListener& GlobalTrapListener();

// The trap message for the server link: "orvikcSNMPTrap", the sender, the length and the
// datagram's bytes unchanged.
std::string TrapForwardMessage(const std::string& senderAddress, const std::string& datagram);

}  // namespace orvik
