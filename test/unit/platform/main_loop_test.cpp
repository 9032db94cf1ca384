#include "platform/main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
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
