// The program's main thread: an event loop that runs posted work, timers, signal handlers and
// socket readiness callbacks one at a time. Link threads and workers hand it the steps that touch
// the window, the logs and the dispatcher, and wait for them with Synchronize.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvik::platform {

// A readiness watch set up by TMainLoop::WatchReadable. Destroying it, or Cancel(), ends the
// watch; once that returned, the callback is not called again. Move-only.
class TFdWatch {
 public:
  TFdWatch() = default;
  // Wraps the step that ends a watch; test doubles build their own watches this way.
  explicit TFdWatch(std::function<void()> cancel) : FCancel(std::move(cancel)) {}
  ~TFdWatch() { Cancel(); }
  TFdWatch(TFdWatch&& other) noexcept : FCancel(std::move(other.FCancel)) {
    other.FCancel = nullptr;
  }
  TFdWatch& operator=(TFdWatch&& other) noexcept {
    if (this != &other) {
      Cancel();
      FCancel = std::move(other.FCancel);
      other.FCancel = nullptr;
    }
    return *this;
  }
  TFdWatch(const TFdWatch&) = delete;
  TFdWatch& operator=(const TFdWatch&) = delete;

  bool Active() const { return static_cast<bool>(FCancel); }
  void Cancel() {
    if (!FCancel) return;
    auto cancel = std::move(FCancel);
    FCancel = nullptr;
    cancel();
  }

 private:
  std::function<void()> FCancel;
};

class TMainLoop {
 public:
  using TimerId = std::uint64_t;

  TMainLoop();
  ~TMainLoop();
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  // Runs the loop in the calling thread until Stop(). That thread is the main thread meanwhile.
  // The loop may be run again after it stopped.
  void Run();
  // Ends Run() after the step in progress; callable from any thread. Callers of Synchronize that
  // are still waiting return false.
  void Stop();
  // True while Run() is active and Stop() was not called.
  bool Running() const;
  // True in the thread that is inside Run().
  bool IsMainThread() const;

  // Queues fn to run on the main thread; returns at once. Work posted before Run() waits for it.
  void Post(std::function<void()> fn);

  // Runs fn on the main thread and waits for it. Called from the main thread itself, fn runs at
  // once. An exception thrown by fn is raised again in the caller. Returns false, without
  // running fn, when the loop is stopped or stops before fn ran; returns true when fn ran.
  bool Synchronize(const std::function<void()>& fn);

  // Calls fn on the main thread every interval (or once when repeat is false).
  TimerId SetTimer(std::chrono::milliseconds interval, std::function<void()> fn,
                   bool repeat = true);
  void KillTimer(TimerId id);

  // Calls fn on the main thread when the process receives the signal (SIGTERM, SIGINT, ...).
  // While Run() is active, the signals that have a handler are unblocked in the thread that runs
  // it, so one held back by HoldStopSignals() reaches its handler once the loop runs.
  void OnSignal(int signo, std::function<void(int)> fn);

  // Calls onReadable on the main thread whenever fd has data to read (or an error pending), for
  // sockets the main thread owns. Each call is a step of its own; while fd stays readable after
  // a call, the next one is queued behind the work already waiting, so a busy socket cannot
  // starve the loop and data left unread is not forgotten. The loop never reads from or closes
  // fd: the caller keeps it open until the watch ended, and ends the watch before the loop is
  // destroyed. The watch may be ended from inside onReadable.
  [[nodiscard]] TFdWatch WatchReadable(int fd, std::function<void()> onReadable);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts from
// then on. Called first thing in main(): a stop request that arrives while the program starts is
// then kept pending, instead of ending the process, until the main loop runs and hands it to the
// handler set with OnSignal.
void HoldStopSignals();

// The process-wide main loop. It is created on first use and never freed, so threads that
// outlive main() never see it destroyed.
TMainLoop& MainLoop();

}  // namespace orvik::platform
