#include "core/answer_watch.h"

#include <poll.h>

#include <cerrno>

namespace orvik {

namespace {

thread_local const TAnswerWatch* tCurrentWatch = nullptr;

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

}  // namespace orvik
