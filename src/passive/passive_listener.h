// The passive agent's listening socket: IPv4 on all local addresses, an accept thread that runs
// the address filter for each caller, and one connection thread per accepted connection (up to
// 32 finished threads wait idle for reuse; the number of connections is not limited).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "passive/agent_thread.h"

namespace orvik {

class TPassiveListener {
 public:
  explicit TPassiveListener(std::shared_ptr<TPassiveHost> host);
  ~TPassiveListener();
  TPassiveListener(const TPassiveListener&) = delete;
  TPassiveListener& operator=(const TPassiveListener&) = delete;

  // The port for the next Open (ignored while open).
  void SetPort(int port);
  int Port() const { return FPort; }
  // Starts listening; false, with the reason in LastError, when the port cannot be opened.
  bool Open();
  // Stops accepting, ends the open connections and waits a bounded time for their threads.
  void Close();
  bool Active() const { return FListenFd >= 0; }
  const std::string& LastError() const { return FLastError; }

  // The accept filter: true when the caller may stay. A refused caller is counted in the
  // status record, shown in the memo and logged (main use: the accept thread).
  static bool AcceptCaller(TPassiveHost& host, const std::string& peerAddress);

 private:
  struct TShared;
  void AcceptLoop();

  std::shared_ptr<TPassiveHost> FHost;
  std::shared_ptr<TShared> FShared;
  std::thread FAcceptThread;
  int FPort = 1055;
  int FListenFd = -1;
  int FWakeFd = -1;
  std::string FLastError;
};

}  // namespace orvik
