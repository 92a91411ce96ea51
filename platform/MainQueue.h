#pragma once
// The main thread's queue: asynchronous calls that any thread may post and
// synchronous calls that a worker waits for. The main thread sleeps until a
// post, a synchronous call or a notification wakes it; before it sleeps, and
// before a worker sleeps on its call, each yields for a few microseconds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

class TMainQueue {
public:
  using TAsyncMethod = std::function<void(int64_t)>;
  // Frees the payload behind the data of a call that is never delivered.
  using TRelease = void (*)(int64_t);

  // The one process-wide queue.
  static TMainQueue& Instance();

  // Any thread; never waits for the main thread. Raises once the queue is closed.
  void Post(TAsyncMethod method, int64_t data, TRelease release = nullptr);
  // Worker threads: runs `call` on the main thread and waits for it to end;
  // an error raised by `call` is raised again here. On the main thread `call`
  // simply runs.
  void Synchronize(const std::function<void()>& call);

  // Main thread: runs every waiting synchronous call. Returns how many ran.
  int ServiceSynchronous();
  // Main thread: takes the oldest asynchronous call, if any.
  bool TakeAsync(TAsyncMethod& method, int64_t& data);
  // Main thread: sleeps until there is work or Notify is called, or until the
  // deadline passes.
  void WaitForWork(std::chrono::steady_clock::time_point deadline);
  // Main thread: serves synchronous calls (and only those) until `done`
  // reports true; `done` is re-checked after every Notify.
  void ServeSynchronousUntil(const std::function<bool()>& done);
  // The same, giving up at `deadline`; returns whether `done` held.
  bool ServeSynchronousUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

  // Any thread: wakes the main thread's waits.
  void Notify();
  // Called (from the posting thread) after every post or synchronous request,
  // so that a toolkit's own event loop can wake up too.
  void SetWaker(std::function<void()> waker);

  // Refuses further posts and frees the payloads of the undelivered calls.
  void Close();
  void Open();
  bool HasWork();

private:
  TMainQueue() = default;
  struct TAsyncCall {
    TAsyncMethod Method;
    int64_t Data;
    TRelease Release;
  };
  struct TSyncCall {
    const std::function<void()>* Call = nullptr;
    // Set under the lock; read without it while the worker yields.
    std::atomic<bool> Done{false};
    std::exception_ptr Error;
    // Its own signal: finishing one call wakes only the worker waiting on it.
    std::condition_variable Finished;
  };
  void Wake();

  std::mutex mutex_;
  // Wakes the main thread; workers wait on their own call's signal.
  std::condition_variable changed_;
  std::deque<TAsyncCall> async_;
  std::deque<TSyncCall*> sync_;
  uint64_t notifications_ = 0;
  bool closed_ = false;
  // Counts posts, requests and notifications, for the main thread to watch
  // without the lock while it yields.
  std::atomic<uint64_t> arrivals_{0};
  std::function<void()> waker_;
};

// True on the thread that started the process.
bool IsMainThread();
