#define ASIO_STANDALONE
#include "platform/main_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik::platform {

namespace {

// One Synchronize call. It lives in a shared_ptr held by the waiter and by the posted step, so
// whichever finishes last frees it.
struct TSyncCall {
  enum TState { Pending, Running, Done, Cancelled };
  std::mutex Lock;
  std::condition_variable Changed;
  TState State = Pending;
  std::exception_ptr Error;
  const std::function<void()>* Fn = nullptr;
};

// One readiness watch. Its descriptor and flag are touched on the main thread only (or while no
// thread runs the loop); the pending wait and the handle each hold a reference.
struct TWatchState {
  int Fd = -1;
  std::function<void()> Fn;
  std::unique_ptr<asio::posix::stream_descriptor> Descriptor;
  std::atomic<bool> Ended{false};
};

}  // namespace

struct TMainLoop::TImpl {
  enum TLoopState { Idle, Active, Stopped };

  asio::io_context Context{1};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> Guard;
  std::atomic<TLoopState> State{Idle};
  std::atomic<std::thread::id> MainId{};

  std::mutex CallsLock;
  std::list<std::weak_ptr<TSyncCall>> Calls;

  std::mutex TimersLock;
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> Timers;
  TimerId NextTimer = 1;

  std::vector<std::unique_ptr<asio::signal_set>> Signals;
  // The signals that have a handler; unblocked in the loop's thread while it runs.
  std::mutex SignalsLock;
  sigset_t Handled;

  void CancelPendingCalls() {
    std::list<std::weak_ptr<TSyncCall>> calls;
    {
      std::lock_guard<std::mutex> g(CallsLock);
      calls.swap(Calls);
    }
    for (auto& weak : calls) {
      if (auto call = weak.lock()) {
        std::lock_guard<std::mutex> g(call->Lock);
        if (call->State == TSyncCall::Pending) {
          call->State = TSyncCall::Cancelled;
          call->Changed.notify_all();
        }
      }
    }
  }

  void ArmTimer(TimerId id, std::shared_ptr<asio::steady_timer> timer,
                std::chrono::milliseconds interval, std::shared_ptr<std::function<void()>> fn,
                bool repeat) {
    timer->expires_after(interval);
    timer->async_wait([this, id, timer, interval, fn, repeat](const asio::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> g(TimersLock);
        if (!Timers.count(id)) return;
        if (!repeat) Timers.erase(id);
      }
      if (repeat) ArmTimer(id, timer, interval, fn, repeat);
      (*fn)();
    });
  }

  // Registers the descriptor with the loop and starts waiting. Main thread only.
  void StartWatch(const std::shared_ptr<TWatchState>& w) {
    if (w->Ended) return;
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(Context);
    descriptor->assign(w->Fd);  // throws when the descriptor cannot be watched
    w->Descriptor = std::move(descriptor);
    WaitReadable(w);
  }

  void WaitReadable(const std::shared_ptr<TWatchState>& w) {
    w->Descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                              [this, w](const asio::error_code& ec) {
                                // A failed wait (the descriptor went bad) ends the watch.
                                if (ec || w->Ended) return;
                                CallReadable(w);
                              });
  }

  void CallReadable(const std::shared_ptr<TWatchState>& w) {
    if (w->Ended) return;
    w->Fn();
    if (w->Ended) return;
    // The reactor reports readiness on edges only, so data the callback left unread would
    // never be reported again: ask the kernel, and queue the next call behind other work.
    pollfd p{w->Fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0 && (p.revents & (POLLIN | POLLERR))) {
      asio::post(Context, [this, w] { CallReadable(w); });
    } else {
      WaitReadable(w);
    }
  }

  // Main thread only, or while no thread runs the loop. The descriptor is released, not closed.
  static void EndWatch(const std::shared_ptr<TWatchState>& w) {
    w->Ended = true;
    if (w->Descriptor) {
      asio::error_code ec;
      w->Descriptor->cancel(ec);
      w->Descriptor->release();
      w->Descriptor.reset();
    }
  }
};

TMainLoop::TMainLoop() : FImpl(std::make_unique<TImpl>()) {
  sigemptyset(&FImpl->Handled);
  FImpl->Guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      FImpl->Context.get_executor());
}

TMainLoop::~TMainLoop() { Stop(); }

void TMainLoop::Run() {
  if (FImpl->Context.stopped()) FImpl->Context.restart();
  FImpl->State = TImpl::Active;
  FImpl->MainId = std::this_thread::get_id();
  sigset_t handled, before;
  {
    std::lock_guard<std::mutex> g(FImpl->SignalsLock);
    handled = FImpl->Handled;
  }
  // A signal held back until now is delivered here; its handler runs as the loop's first steps.
  ::pthread_sigmask(SIG_UNBLOCK, &handled, &before);
  FImpl->Context.run();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  FImpl->MainId = std::thread::id();
  FImpl->State = TImpl::Stopped;
  FImpl->CancelPendingCalls();
}

void TMainLoop::Stop() {
  FImpl->State = TImpl::Stopped;
  FImpl->Context.stop();
  FImpl->CancelPendingCalls();
}

bool TMainLoop::Running() const { return FImpl->State == TImpl::Active; }

bool TMainLoop::IsMainThread() const { return FImpl->MainId.load() == std::this_thread::get_id(); }

void TMainLoop::Post(std::function<void()> fn) { asio::post(FImpl->Context, std::move(fn)); }

bool TMainLoop::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  if (FImpl->State == TImpl::Stopped) return false;
  auto call = std::make_shared<TSyncCall>();
  call->Fn = &fn;
  {
    std::lock_guard<std::mutex> g(FImpl->CallsLock);
    // Drop entries of finished calls so the list stays short.
    FImpl->Calls.remove_if([](const std::weak_ptr<TSyncCall>& w) { return w.expired(); });
    FImpl->Calls.push_back(call);
  }
  asio::post(FImpl->Context, [call] {
    {
      std::lock_guard<std::mutex> g(call->Lock);
      if (call->State != TSyncCall::Pending) return;
      call->State = TSyncCall::Running;
    }
    // The waiter blocks until the state leaves Running, so fn (owned by the waiter) is alive.
    std::exception_ptr error;
    try {
      (*call->Fn)();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> g(call->Lock);
    call->Error = error;
    call->State = TSyncCall::Done;
    call->Changed.notify_all();
  });
  // A Stop() that raced with the post above must not leave this call waiting.
  if (FImpl->State == TImpl::Stopped) {
    std::lock_guard<std::mutex> g(call->Lock);
    if (call->State == TSyncCall::Pending) call->State = TSyncCall::Cancelled;
  }
  std::unique_lock<std::mutex> lock(call->Lock);
  call->Changed.wait(
      lock, [&] { return call->State == TSyncCall::Done || call->State == TSyncCall::Cancelled; });
  if (call->State == TSyncCall::Cancelled) return false;
  if (call->Error) std::rethrow_exception(call->Error);
  return true;
}

TMainLoop::TimerId TMainLoop::SetTimer(std::chrono::milliseconds interval, std::function<void()> fn,
                                       bool repeat) {
  auto timer = std::make_shared<asio::steady_timer>(FImpl->Context);
  TimerId id;
  {
    std::lock_guard<std::mutex> g(FImpl->TimersLock);
    id = FImpl->NextTimer++;
    FImpl->Timers[id] = timer;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  // Arm on the loop's own thread: asio timers are not safe to touch from several threads.
  asio::post(FImpl->Context, [this, id, timer, interval, shared, repeat] {
    {
      std::lock_guard<std::mutex> g(FImpl->TimersLock);
      if (!FImpl->Timers.count(id)) return;
    }
    FImpl->ArmTimer(id, timer, interval, shared, repeat);
  });
  return id;
}

void TMainLoop::KillTimer(TimerId id) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> g(FImpl->TimersLock);
    auto it = FImpl->Timers.find(id);
    if (it == FImpl->Timers.end()) return;
    timer = it->second;
    FImpl->Timers.erase(it);
  }
  asio::post(FImpl->Context, [timer] { timer->cancel(); });
}

void TMainLoop::OnSignal(int signo, std::function<void(int)> fn) {
  auto set = std::make_unique<asio::signal_set>(FImpl->Context, signo);
  auto* raw = set.get();
  auto handler = std::make_shared<std::function<void(const asio::error_code&, int)>>();
  auto shared = std::make_shared<std::function<void(int)>>(std::move(fn));
  std::weak_ptr<std::function<void(const asio::error_code&, int)>> weak = handler;
  *handler = [raw, shared, weak](const asio::error_code& ec, int sig) {
    if (ec) return;
    if (auto again = weak.lock()) raw->async_wait(*again);
    (*shared)(sig);
  };
  raw->async_wait(*handler);
  // The handler keeps itself alive through the set's pending wait; keep one owner here too.
  static std::mutex keepLock;
  static std::vector<std::shared_ptr<void>>* keep = new std::vector<std::shared_ptr<void>>();
  {
    std::lock_guard<std::mutex> g(keepLock);
    keep->push_back(handler);
  }
  FImpl->Signals.push_back(std::move(set));
  {
    std::lock_guard<std::mutex> g(FImpl->SignalsLock);
    sigaddset(&FImpl->Handled, signo);
  }
  // A loop that runs already takes the signal from now on.
  if (Running()) {
    Post([signo] {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signo);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    });
  }
}

TFdWatch TMainLoop::WatchReadable(int fd, std::function<void()> onReadable) {
  auto w = std::make_shared<TWatchState>();
  w->Fd = fd;
  w->Fn = std::move(onReadable);
  if (IsMainThread()) {
    FImpl->StartWatch(w);
  } else {
    TImpl* impl = FImpl.get();
    // A descriptor that cannot be watched leaves the watch inert; only the main thread can
    // report that to the caller.
    asio::post(FImpl->Context, [impl, w] {
      try {
        impl->StartWatch(w);
      } catch (const std::exception&) {
        w->Ended = true;
      }
    });
  }
  return TFdWatch([this, w] {
    if (IsMainThread() || !Running()) {
      TImpl::EndWatch(w);
    } else if (!Synchronize([&w] { TImpl::EndWatch(w); })) {
      // The loop stopped before it got to it; nothing runs it now.
      TImpl::EndWatch(w);
    }
  });
}

void HoldStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

TMainLoop& MainLoop() {
  static TMainLoop* loop = new TMainLoop();
  return *loop;
}

}  // namespace orvik::platform
