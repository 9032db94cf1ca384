// The passive agent's listening socket: IPv4 on all local addresses. The connection threads
// themselves wait in accept on the shared socket, run the address filter for the caller they
// took and serve its connection. A base pool of about one thread per processor serves callers
// as they come; under steady load the accept queue is rarely empty, so a thread that finishes
// one connection takes the next without sleeping. A watch looks at the queue every few
// milliseconds while no thread waits in accept: when callers wait there and the threads take
// fewer of them than wait (slow callers or long handlers hold them), it starts more, at most
// doubling at each look, so a flood is absorbed within a few looks. A thread beyond the base
// pool ends when it finds nobody waiting. The number of open connections is bounded by the
// "MaxConnections" setting (and by the descriptor limit); a caller beyond it is closed at once
// and counted as failed.
#pragma once

#include <memory>
#include <string>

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
  bool Active() const { return FShared != nullptr; }
  const std::string& LastError() const { return FLastError; }

  // The accept filter: true when the caller may stay. A refused caller is counted in the
  // status record, shown in the memo and logged.
  static bool AcceptCaller(TPassiveHost& host, const std::string& peerAddress);

  // The number of connections served at once: the setting, bounded by what the descriptor
  // limit leaves after a reserve for the rest of the program.
  static int ConnectionLimit(int setting);

 private:
  struct TShared;

  std::shared_ptr<TPassiveHost> FHost;
  std::shared_ptr<TShared> FShared;
  int FPort = 1055;
  std::string FLastError;
};

}  // namespace orvik
