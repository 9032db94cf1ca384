// Whether anyone can still receive the answer of the request a thread works on. A request that
// loops over exchanges with a device (an SNMP table or walk, an interface or process list, the
// sensor records of an IPMI controller) may run for hours on a slow device; the thread that serves
// it installs a watch, and the exchanges ask it before every send and while they wait, so that
// such a request ends soon after its caller has closed the connection, the link it came on was
// switched off, or the agent stops. A caller that waits is never cut short: only a watch that
// reports its caller gone ends the exchanges.
#pragma once

#include <atomic>
#include <chrono>

namespace orvik {

// The failure text of an exchange that was not made because nobody waits for its answer.
inline constexpr char16_t kAnswerGoneText[] = u"Request ended: its caller has gone";
inline constexpr char kAnswerGoneAnsiText[] = "Request ended: its caller has gone";

class TAnswerWatch {
 public:
  virtual ~TAnswerWatch() = default;
  // True once nobody can receive the request's answer any more (any thread).
  virtual bool Gone() const = 0;
  // A connection socket whose hang-up means the caller has gone, or -1: waits add it to their
  // poll (for POLLRDHUP, which reads nothing) so that they end the moment the caller closes.
  virtual int HangUpFd() const { return -1; }
};

// The caller on the other end of a connection socket: gone when it closed the connection (or the
// connection was shut down, as when the agent stops), or when the flag is set. The check only
// polls the socket: bytes waiting on it stay there for whoever reads the connection.
class TConnectionAnswerWatch : public TAnswerWatch {
 public:
  TConnectionAnswerWatch(int fd, const std::atomic<bool>* ended) : FFd(fd), FEnded(ended) {}
  bool Gone() const override;
  int HangUpFd() const override { return FFd; }

 private:
  int FFd;
  const std::atomic<bool>* FEnded;
};

// Installs a watch for the current thread while the scope lives (the one before comes back).
class TAnswerWatchScope {
 public:
  explicit TAnswerWatchScope(const TAnswerWatch* watch);
  ~TAnswerWatchScope();
  TAnswerWatchScope(const TAnswerWatchScope&) = delete;
  TAnswerWatchScope& operator=(const TAnswerWatchScope&) = delete;

 private:
  const TAnswerWatch* FPrevious;
};

// The current thread's watch, or null when the thread serves no watched request.
const TAnswerWatch* CurrentAnswerWatch();
// True when the current thread's watch says its caller has gone (false without a watch).
bool AnswerGone();

// How a wait for a device's answer ended: Failed when the wait itself failed (errno says why).
enum class TAnswerWait { Ready, TimedOut, Gone, Failed };

// Waits until the deadline for data (or an error) on a device socket while the current thread's
// watch is asked: woken by the caller's hang-up when the watch has a socket, else asked every
// tenth of a second. Gone as soon as the caller has gone and no data waits. Without a watch it
// is a plain wait.
TAnswerWait WaitForDeviceAnswer(int fd, std::chrono::steady_clock::time_point deadline);
TAnswerWait WaitForDeviceAnswer(int fd, int timeoutMs);

}  // namespace orvik
