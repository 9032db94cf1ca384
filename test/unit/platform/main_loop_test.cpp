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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/proc.h"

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

// Holds the threads that wait on it until it is opened.
class TGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(Lock);
    Opened = true;
    Changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(Lock);
    Changed.wait(g, [this] { return Opened; });
  }

 private:
  std::mutex Lock;
  std::condition_variable Changed;
  bool Opened = false;
};

// The state of a thread of this process as /proc shows it ('R' running or ready to run, 'S'
// asleep, ...); 0 once it has ended. Reads into the stack only: no allocation.
char ThreadState(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
  const char* nameEnd = std::strrchr(text, ')');
  return nameEnd && nameEnd[1] == ' ' ? nameEnd[2] : 0;
}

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

// A caller of Synchronize that waits behind a step is released by Stop itself, while that step
// still holds the loop (a step that stops the loop and then waits for such a thread would wait for
// ever otherwise), and its call never runs; a call made once the loop has stopped returns at once
// without running.
TEST(MainLoop, SynchronizeAfterStopReturnsWithoutRunning) {
  TMainLoop loop;
  TGate stepEnds;
  std::promise<void> stepStarted;
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> waiterRan{false};
  // Made before the loop's thread: on an early way out that thread's clean-up stops the loop,
  // which releases the waiter, before the future waits for it.
  std::future<bool> waiter;
  // Posted before Run, so it is the loop's first step.
  loop.Post([&] {
    stepStarted.set_value();
    stepEnds.Wait();
  });
  orvik::test::ScopedThread main([&] { loop.Run(); },
                                 [&] {
                                   loop.Stop();
                                   loop.Post([&] { loop.Stop(); });  // a Run not begun yet
                                   stepEnds.Open();
                                 });
  ASSERT_EQ(stepStarted.get_future().wait_for(10s), std::future_status::ready);
  waiter = std::async(std::launch::async, [&] {
    waiterTid = static_cast<pid_t>(::gettid());
    return loop.Synchronize([&] { waiterRan = true; });
  });
  // The waiter is blocked once its thread sleeps: past taking its id, Synchronize takes only locks
  // that no other thread holds now (the loop's thread is inside the step, this one takes none and
  // allocates nothing while it looks), so it can sleep nowhere but in the wait for its call.
  bool blocked = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !blocked && waiter.wait_for(0s) != std::future_status::ready &&
       std::chrono::steady_clock::now() < end;) {
    blocked = waiterTid != 0 && ThreadState(waiterTid) == 'S';
    if (!blocked) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked) << (waiter.wait_for(0s) == std::future_status::ready
                               ? "Synchronize returned while the loop was still inside a step"
                               : "the waiter never went to sleep");

  loop.Stop();
  const bool releasedByStop = waiter.wait_for(10s) == std::future_status::ready;
  stepEnds.Open();
  main.Join();
  EXPECT_TRUE(releasedByStop) << "the waiter was not released while the step still ran";
  if (waiter.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the waiter was not released once the loop had ended either";
    // Lets its call run, so that the test can end.
    loop.Post([&] { loop.Stop(); });
    loop.Run();
    return;
  }
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(waiterRan);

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
