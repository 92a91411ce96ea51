#include "platform/Application.h"

#include <cstdio>
#include <vector>

#include "platform/Exception.h"

TApplication* Application = nullptr;

TApplication::TApplication(std::unique_ptr<TWidgetSet> widgetSet)
    : TComponent(nullptr), widgetSet_(std::move(widgetSet)) {
  TMainQueue::Instance().Open();
  TMainQueue::Instance().SetWaker([ws = widgetSet_.get()] { ws->WakeUp(); });
}

TApplication::~TApplication() {
  // Forms and components may still post while they are released; refuse
  // only once they are gone.
  DestroyComponents();
  TMainQueue::Instance().SetWaker(nullptr);
  TMainQueue::Instance().Close();
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() { displayAvailable_ = widgetSet_->Initialize(displayError_); }

void TApplication::Run() {
  if (terminated_) return;
  widgetSet_->RunLoop(*this);
}

void TApplication::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  widgetSet_->Quit();
  TMainQueue::Instance().Notify();
}

void TApplication::Terminate(int exitCode) {
  // The outcome is settled by the first termination; a later one, from an
  // event that was already queued, must not change it.
  if (terminated_) return;
  ExitCode = exitCode;
  Terminate();
}

void TApplication::QueueAsyncCall(TMainQueue::TAsyncMethod method, int64_t data,
                                  TMainQueue::TRelease release) {
  TMainQueue::Instance().Post(std::move(method), data, release);
}

void TApplication::ProcessPendingCalls() {
  TMainQueue& queue = TMainQueue::Instance();
  for (;;) {
    queue.ServiceSynchronous();
    // Once terminated, what is still queued no longer speaks for the run.
    if (terminated_) break;
    TMainQueue::TAsyncMethod method;
    int64_t data = 0;
    if (!queue.TakeAsync(method, data)) break;
    try {
      method(data);
    } catch (const std::exception& e) {
      HandleException(this, e);
    } catch (...) {
      HandleException(this, Exception("An error of unknown kind was raised."));
    }
  }
}

void TApplication::HandleException(TComponent* sender, const std::exception& e) {
  if (OnException) {
    try {
      OnException(sender, e);
      return;
    } catch (...) {
      // A failing handler must not take the event loop down with it.
    }
  }
  std::fprintf(stderr, "Unhandled Exception: %s\n", e.what());
}

int TApplication::AddTimer(std::chrono::milliseconds interval, TTimerCallback callback) {
  int handle = nextTimer_++;
  timers_[handle] = {interval, std::chrono::steady_clock::now() + interval, std::move(callback)};
  TMainQueue::Instance().Notify();
  return handle;
}

void TApplication::RemoveTimer(int handle) { timers_.erase(handle); }

std::chrono::steady_clock::time_point TApplication::NextTimerDeadline() const {
  auto next = std::chrono::steady_clock::now() + std::chrono::hours(24);
  for (const auto& [handle, timer] : timers_)
    if (timer.Due < next) next = timer.Due;
  return next;
}

void TApplication::FireDueTimers() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<int> due;
  for (auto& [handle, timer] : timers_)
    if (timer.Due <= now) due.push_back(handle);
  for (int handle : due) {
    auto it = timers_.find(handle);
    if (it == timers_.end()) continue;  // removed by an earlier callback
    it->second.Due = now + it->second.Interval;
    TTimerCallback callback = it->second.Callback;
    try {
      callback();
    } catch (const std::exception& e) {
      HandleException(this, e);
    } catch (...) {
      HandleException(this, Exception("An error of unknown kind was raised."));
    }
  }
}
