#define ASIO_STANDALONE
#include "platform/main_loop.h"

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
};

TMainLoop::TMainLoop() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      FImpl->Context.get_executor());
}

TMainLoop::~TMainLoop() { Stop(); }

void TMainLoop::Run() {
  if (FImpl->Context.stopped()) FImpl->Context.restart();
  FImpl->State = TImpl::Active;
  FImpl->MainId = std::this_thread::get_id();
  FImpl->Context.run();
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
}

TMainLoop& MainLoop() {
  static TMainLoop* loop = new TMainLoop();
  return *loop;
}

}  // namespace orvik::platform
