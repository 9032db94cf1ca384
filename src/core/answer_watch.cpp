#include "core/answer_watch.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace orvik {

namespace {

thread_local const TAnswerWatch* tCurrentWatch = nullptr;

// How long a wait goes without asking a watch that has no socket to wake it.
constexpr std::int64_t kWatchSliceMs = 100;

}  // namespace

bool TConnectionAnswerWatch::Gone() const {
  if (FEnded && FEnded->load()) return true;
  if (FFd < 0) return false;
  pollfd p{FFd, POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

TAnswerWatchScope::TAnswerWatchScope(const TAnswerWatch* watch) : FPrevious(tCurrentWatch) {
  tCurrentWatch = watch;
}

TAnswerWatchScope::~TAnswerWatchScope() { tCurrentWatch = FPrevious; }

const TAnswerWatch* CurrentAnswerWatch() { return tCurrentWatch; }

bool AnswerGone() { return tCurrentWatch != nullptr && tCurrentWatch->Gone(); }

TAnswerWait WaitForDeviceAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
  const TAnswerWatch* watch = tCurrentWatch;
  const int hangUpFd = watch ? watch->HangUpFd() : -1;
  for (;;) {
    const std::int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
    if (left <= 0) return TAnswerWait::TimedOut;
    // A watch with a socket wakes the wait itself; any other is asked every slice.
    const std::int64_t wait = watch && hangUpFd < 0 ? std::min(left, kWatchSliceMs) : left;
    pollfd p[2] = {{fd, POLLIN, 0}, {hangUpFd, POLLRDHUP, 0}};
    const int ready =
        ::poll(p, hangUpFd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(wait, 1 << 30)));
    if (ready < 0 && errno != EINTR) return TAnswerWait::Failed;
    if (ready > 0 && p[0].revents != 0) return TAnswerWait::Ready;
    // No data: the caller's hang-up, a slice of the wait, its end, or a signal.
    if (watch && watch->Gone()) return TAnswerWait::Gone;
  }
}

TAnswerWait WaitForDeviceAnswer(int fd, int timeoutMs) {
  return WaitForDeviceAnswer(
      fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)));
}

}  // namespace orvik
