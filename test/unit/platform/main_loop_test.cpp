#include "platform/main_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using orvik::platform::TFdWatch;
using orvik::platform::TMainLoop;

namespace {

// Runs a loop in a thread of its own, which plays the main thread for the test.
struct TLoopThread {
  TMainLoop Loop;
  std::thread Thread;
  TLoopThread() {
    std::promise<void> started;
    auto f = started.get_future();
    Loop.Post([&] { started.set_value(); });
    Thread = std::thread([this] { Loop.Run(); });
    f.wait();
  }
  ~TLoopThread() {
    Loop.Stop();
    Thread.join();
  }
};

// Two loopback UDP sockets: the test sends from Out, the loop watches In.
struct TDatagramPair {
  int In = -1;
  int Out = -1;
  TDatagramPair() {
    In = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(In, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(In, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(connect(Out, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~TDatagramPair() {
    close(In);
    close(Out);
  }
  void Send(char c) const { EXPECT_EQ(send(Out, &c, 1, 0), 1); }
  // One datagram without waiting; 0 when none is queued.
  char Receive() const {
    char c = 0;
    return recv(In, &c, 1, MSG_DONTWAIT) == 1 ? c : 0;
  }
};

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace

TEST(MainLoop, SynchronizeRunsOnTheLoopThreadAndPassesExceptions) {
  TLoopThread t;
  std::thread::id ranOn;
  EXPECT_TRUE(t.Loop.Synchronize([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, t.Thread.get_id());
  EXPECT_THROW(t.Loop.Synchronize([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // From the main thread itself it runs at once instead of deadlocking.
  bool inner = false;
  t.Loop.Synchronize([&] { t.Loop.Synchronize([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(MainLoop, SynchronizeAfterStopReturnsWithoutRunning) {
  TMainLoop loop;
  std::thread th([&] { loop.Run(); });
  while (!loop.Running()) std::this_thread::sleep_for(1ms);
  // A waiter blocked behind a long step is released when the loop stops.
  loop.Post([] { std::this_thread::sleep_for(100ms); });
  auto waiter = std::async(std::launch::async, [&] { return loop.Synchronize([] {}); });
  std::this_thread::sleep_for(20ms);
  loop.Stop();
  th.join();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  bool ran = false;
  EXPECT_FALSE(loop.Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(MainLoop, TimersRepeatUntilKilledAndOneShotsFireOnce) {
  TLoopThread t;
  std::atomic<int> repeats{0}, once{0};
  auto id = t.Loop.SetTimer(5ms, [&] { ++repeats; });
  t.Loop.SetTimer(
      5ms, [&] { ++once; }, false);
  for (int i = 0; i < 1000 && repeats < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(repeats.load(), 3);
  t.Loop.KillTimer(id);
  t.Loop.Synchronize([] {});
  int seen = repeats;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(repeats.load(), seen);
  EXPECT_EQ(once.load(), 1);
}

TEST(MainLoop, SignalHandlerRunsOnTheLoop) {
  TLoopThread t;
  std::promise<int> got;
  t.Loop.OnSignal(SIGUSR1, [&](int sig) { got.set_value(sig); });
  t.Loop.Synchronize([] {});
  ::kill(::getpid(), SIGUSR1);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), SIGUSR1);
}

// A stop signal that comes while the stop signals are held back stays pending until the loop
// runs, reaches its handler there, and is held back again once the loop has ended.
TEST(MainLoop, AHeldBackSignalReachesItsHandlerOnceTheLoopRuns) {
  std::atomic<int> got{0};
  std::atomic<bool> blockedAfter{false};
  std::thread main([&] {
    orvik::platform::HoldStopSignals();
    TMainLoop loop;
    loop.OnSignal(SIGHUP, [&](int sig) {
      got = sig;
      loop.Stop();
    });
    // Sent to this thread only: the test's own threads do not hold the signal back.
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGHUP), 0);
    loop.SetTimer(
        10s, [&] { loop.Stop(); }, false);  // the signal never came
    loop.Run();
    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    blockedAfter = sigismember(&now, SIGHUP) == 1;
  });
  main.join();
  EXPECT_EQ(got.load(), SIGHUP);
  EXPECT_TRUE(blockedAfter.load());
}

TEST(MainLoopWatch, CallsAgainWhileDataIsLeftUnread) {
  TLoopThread t;
  TDatagramPair pair;
  ASSERT_GE(pair.In, 0);
  std::mutex lock;
  std::string got;
  std::atomic<bool> offThread{false};
  // All three wait before the watch starts, and each call reads one: the rest must still be
  // delivered although nothing new arrives.
  pair.Send('a');
  pair.Send('b');
  pair.Send('c');
  TFdWatch watch = t.Loop.WatchReadable(pair.In, [&] {
    if (std::this_thread::get_id() != t.Thread.get_id()) offThread = true;
    const char c = pair.Receive();
    std::lock_guard<std::mutex> g(lock);
    if (c) got += c;
  });
  EXPECT_TRUE(watch.Active());
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return got == "abc";
  }));
  EXPECT_FALSE(offThread);
}

TEST(MainLoopWatch, BusySocketDoesNotStarveOtherWork) {
  TLoopThread t;
  TDatagramPair pair;
  std::atomic<int> calls{0};
  // Never reads, so the socket stays readable for good.
  TFdWatch watch = t.Loop.WatchReadable(pair.In, [&] { ++calls; });
  pair.Send('x');
  ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
  std::promise<void> ran;
  t.Loop.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  bool timerFired = false;
  std::promise<void> fired;
  t.Loop.SetTimer(
      1ms, [&] { fired.set_value(); }, false);
  timerFired = fired.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(timerFired);
  watch.Cancel();
  const int seen = calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), seen);
}

TEST(MainLoopWatch, EndingLeavesTheDescriptorOpenAndWatchable) {
  TLoopThread t;
  TDatagramPair pair;
  std::atomic<int> first{0}, second{0};
  {
    TFdWatch watch = t.Loop.WatchReadable(pair.In, [&] {
      ++first;
      pair.Receive();
    });
    pair.Send('a');
    ASSERT_TRUE(WaitFor([&] { return first == 1; }));
  }  // destroyed from a thread other than the loop's
  pair.Send('b');
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(first.load(), 1);
  EXPECT_NE(fcntl(pair.In, F_GETFD), -1);
  // The same descriptor can be watched again, and sees the datagram that waited meanwhile.
  TFdWatch again = t.Loop.WatchReadable(pair.In, [&] {
    if (pair.Receive() == 'b') ++second;
  });
  EXPECT_TRUE(WaitFor([&] { return second == 1; }));
}

TEST(MainLoopWatch, CallbackMayEndItsOwnWatch) {
  TLoopThread t;
  TDatagramPair pair;
  std::atomic<int> calls{0};
  TFdWatch watch;
  t.Loop.Synchronize([&] {
    watch = t.Loop.WatchReadable(pair.In, [&] {
      ++calls;
      watch.Cancel();  // leaves the datagram unread: no further call may follow
    });
  });
  pair.Send('a');
  ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
  pair.Send('b');
  t.Loop.Synchronize([] {});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 1);
  t.Loop.Synchronize([&] { EXPECT_FALSE(watch.Active()); });
}

TEST(MainLoopWatch, BadDescriptorThrowsOnTheMainThread) {
  TLoopThread t;
  bool threw = false;
  t.Loop.Synchronize([&] {
    try {
      TFdWatch w = t.Loop.WatchReadable(-1, [] {});
    } catch (const std::exception&) {
      threw = true;
    }
  });
  EXPECT_TRUE(threw);
}
