#pragma once
// A thread object: created suspended, started once, asked to terminate
// cooperatively, and waited for by its owner.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class TThread {
public:
  TThread();
  // Requests termination and waits for the end. A class that overrides
  // Execute must do the same in its own destructor, before its members go.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread; a second call has no effect.
  void Start();
  // Sets the flag that Terminated reports; returns at once.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Waits until the thread has ended. On the main thread, synchronous calls
  // of workers are served meanwhile, so a worker blocked in one can finish.
  // A thread that was never started will never run.
  void WaitFor();
  // WaitFor, giving up at `deadline`; true when the thread has ended (or
  // never will run). A thread given up on keeps running.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Runs `call` on the main thread and waits for it (see TMainQueue).
  static void Synchronize(const std::function<void()>& call);
  // The thread object of the calling thread, or none for threads that no
  // TThread started (the main thread among them).
  static TThread* CurrentThread();

  virtual const char* ClassName() const { return "TThread"; }

protected:
  virtual void Execute() = 0;

private:
  void Body();

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool joined_ = false;
};
