#include "core/answer_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace orvik {
namespace {

// A connection's watch says its caller has gone only once the caller cannot read the reply any
// more, and looking never takes the bytes that wait on the connection.
TEST(AnswerWatch, ConnectionWatchSeesTheCallerLeaveWithoutReadingItsBytes) {
  struct Case {
    const char* name;
    std::function<void(int agentSide, int callerSide, std::atomic<bool>& ended)> act;
    bool gone;
  } cases[] = {
      {"caller waits", [](int, int, std::atomic<bool>&) {}, false},
      {"caller closes", [](int, int caller, std::atomic<bool>&) { ::shutdown(caller, SHUT_RDWR); },
       true},
      // TCP cannot tell a caller that only stopped sending from one that closed without sending.
      {"caller shuts down its sending side",
       [](int, int caller, std::atomic<bool>&) { ::shutdown(caller, SHUT_WR); }, true},
      // Bytes that arrived before the shutdown are still there for a read.
      {"connection shut down here (stop)",
       [](int agent, int, std::atomic<bool>&) { ::shutdown(agent, SHUT_RDWR); }, true},
      {"connection told to end", [](int, int, std::atomic<bool>& ended) { ended = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], "more", 4, 0), 4);
    std::atomic<bool> ended{false};
    const TConnectionAnswerWatch watch(fds[0], &ended);
    EXPECT_FALSE(watch.Gone());
    EXPECT_EQ(watch.HangUpFd(), fds[0]);
    c.act(fds[0], fds[1], ended);
    EXPECT_EQ(watch.Gone(), c.gone);
    char buf[8];
    EXPECT_EQ(::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT), 4);  // still there for the reader
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The watch belongs to the thread that installed it, for the scope's life; scopes nest.
TEST(AnswerWatch, ScopeInstallsTheWatchForItsThreadOnly) {
  struct Fixed : TAnswerWatch {
    explicit Fixed(bool g) : g_(g) {}
    bool Gone() const override { return g_; }
    bool g_;
  } gone(true), waiting(false);
  EXPECT_EQ(CurrentAnswerWatch(), nullptr);
  EXPECT_FALSE(AnswerGone());
  {
    const TAnswerWatchScope outer(&waiting);
    EXPECT_FALSE(AnswerGone());
    {
      const TAnswerWatchScope inner(&gone);
      EXPECT_TRUE(AnswerGone());
      bool otherThread = true;
      std::thread([&] { otherThread = AnswerGone(); }).join();
      EXPECT_FALSE(otherThread);
    }
    EXPECT_EQ(CurrentAnswerWatch(), &waiting);
  }
  EXPECT_EQ(CurrentAnswerWatch(), nullptr);
}

// The wait for a device's answer: data ends it whether or not the caller is there, a caller that
// goes ends it at once (woken by the hang-up, or at the next look for a watch without a socket),
// and without either it lasts its time.
TEST(AnswerWatch, DeviceWaitEndsWithDataWithTheCallerOrWithItsTime) {
  struct Slow : TAnswerWatch {
    bool Gone() const override { return gone; }
    std::atomic<bool> gone{false};
  };
  struct Case {
    const char* name;
    bool data, hangUpWatch, callerGoes;
    TAnswerWait expected;
  } cases[] = {
      {"no watch, data", true, false, false, TAnswerWait::Ready},
      {"caller waits, data", true, true, false, TAnswerWait::Ready},
      {"caller gone, data waiting", true, true, true, TAnswerWait::Ready},
      {"caller waits, nothing", false, true, false, TAnswerWait::TimedOut},
      {"caller hangs up", false, true, true, TAnswerWait::Gone},
      {"watch without a socket turns gone", false, false, true, TAnswerWait::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int device[2], caller[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, device), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, caller), 0);
    if (c.data) {
      ASSERT_EQ(::send(device[1], "answer", 6, 0), 6);
    }
    const TConnectionAnswerWatch connection(caller[0], nullptr);
    Slow slow;
    const TAnswerWatch* watch = nullptr;
    if (c.hangUpWatch) {
      watch = &connection;
    } else if (c.callerGoes) {
      watch = &slow;
    }
    std::thread going;
    if (c.callerGoes) {
      going = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::shutdown(caller[1], SHUT_RDWR);
        slow.gone = true;
      });
    }
    {
      const TAnswerWatchScope scope(watch);
      // A wait that the caller's going did not end would last the whole minute.
      const int timeout = c.expected == TAnswerWait::TimedOut ? 100 : 60000;
      if (c.data && c.callerGoes) going.join();
      EXPECT_EQ(WaitForDeviceAnswer(device[0], timeout), c.expected);
    }
    if (going.joinable()) going.join();
    for (int fd : {device[0], device[1], caller[0], caller[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace orvik
