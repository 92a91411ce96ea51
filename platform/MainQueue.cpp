#include "platform/MainQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/Exception.h"

namespace {
// Static initialisation runs on the thread that starts the process.
const std::thread::id kMainThreadId = std::this_thread::get_id();

// A run of many small files makes thousands of synchronous calls a second.
// Sleeping and being woken for each costs more than the call: the worker
// first yields its processor (which lets the main thread serve it) and the
// main thread first yields waiting for the next arrival, each for a few
// microseconds, and only then sleeps. A quiet queue too is waited on with
// that yield first (never past the deadline): the main thread sleeps only
// after it.
constexpr auto kWorkerYield = std::chrono::microseconds(30);
constexpr auto kMainYield = std::chrono::microseconds(50);

template <class Pred>
void YieldUntil(Pred done, std::chrono::steady_clock::time_point until) {
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}
}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == kMainThreadId; }

TMainQueue& TMainQueue::Instance() {
  // Never destroyed: workers may still post while the process ends.
  static TMainQueue* queue = new TMainQueue();
  return *queue;
}

void TMainQueue::Post(TAsyncMethod method, int64_t data, TRelease release) {
  // The waker is taken with the post, under the one lock: thousands of small
  // files post several times each, from ten threads at once.
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      if (release) release(data);
      throw Exception("The application is shutting down: no more asynchronous calls are taken.");
    }
    async_.push_back({std::move(method), data, release});
    waker = waker_;
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_one();
  if (waker) waker();
}

void TMainQueue::Synchronize(const std::function<void()>& call) {
  if (IsMainThread()) {
    call();
    return;
  }
  TSyncCall request;
  request.Call = &call;
  std::function<void()> waker;
  {
    std::unique_lock lock(mutex_);
    sync_.push_back(&request);
    waker = waker_;
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_one();
  if (waker) waker();
  YieldUntil([&] { return request.Done.load(std::memory_order_acquire); },
             std::chrono::steady_clock::now() + kWorkerYield);
  // Taken even when the call is done: the main thread signals it under the
  // lock, so once the lock is ours the request may go.
  std::unique_lock lock(mutex_);
  request.Finished.wait(lock, [&] { return request.Done.load(); });
  if (request.Error) std::rethrow_exception(request.Error);
}

int TMainQueue::ServiceSynchronous() {
  int served = 0;
  std::unique_lock lock(mutex_);
  while (!sync_.empty()) {
    TSyncCall* request = sync_.front();
    sync_.pop_front();
    lock.unlock();
    try {
      (*request->Call)();
    } catch (...) {
      request->Error = std::current_exception();
    }
    lock.lock();
    request->Done.store(true, std::memory_order_release);
    request->Finished.notify_one();
    ++served;
  }
  return served;
}

bool TMainQueue::TakeAsync(TAsyncMethod& method, int64_t& data) {
  std::lock_guard lock(mutex_);
  if (async_.empty()) return false;
  method = std::move(async_.front().Method);
  data = async_.front().Data;
  async_.pop_front();
  return true;
}

void TMainQueue::WaitForWork(std::chrono::steady_clock::time_point deadline) {
  const uint64_t before = arrivals_.load(std::memory_order_acquire);
  YieldUntil([&] { return arrivals_.load(std::memory_order_acquire) != before; },
             std::min(deadline, std::chrono::steady_clock::now() + kMainYield));
  // Whatever came since the call began ends the wait, the yield included.
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] {
    return !async_.empty() || !sync_.empty() || arrivals_.load(std::memory_order_relaxed) != before;
  });
}

void TMainQueue::ServeSynchronousUntil(const std::function<bool()>& done) {
  for (;;) {
    ServiceSynchronous();
    std::unique_lock lock(mutex_);
    const uint64_t seen = notifications_;
    if (done()) return;
    changed_.wait(lock, [&] { return !sync_.empty() || notifications_ != seen; });
  }
}

bool TMainQueue::ServeSynchronousUntil(const std::function<bool()>& done,
                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ServiceSynchronous();
    std::unique_lock lock(mutex_);
    const uint64_t seen = notifications_;
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock, deadline, [&] { return !sync_.empty() || notifications_ != seen; });
  }
}

void TMainQueue::Notify() {
  {
    std::lock_guard lock(mutex_);
    ++notifications_;
    arrivals_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
  Wake();
}

void TMainQueue::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void TMainQueue::Wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

void TMainQueue::Close() {
  std::deque<TAsyncCall> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(async_);
  }
  for (auto& call : dropped)
    if (call.Release) call.Release(call.Data);
}

void TMainQueue::Open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

bool TMainQueue::HasWork() {
  std::lock_guard lock(mutex_);
  return !async_.empty() || !sync_.empty();
}
