#pragma once
// The application object: title, event loop, termination with an exit
// status, the application-wide exception event, the queue of asynchronous
// calls, timers, and the main form it owns.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/Component.h"
#include "platform/MainQueue.h"
#include "platform/WidgetSet.h"

class TApplication : public TComponent {
public:
  using TExceptionEvent = std::function<void(TComponent* sender, const std::exception& e)>;

  explicit TApplication(std::unique_ptr<TWidgetSet> widgetSet);
  ~TApplication() override;

  std::string Title;
  TExceptionEvent OnException;
  int ExitCode = 0;

  // Opens the display of a drawing widget set. Never aborts the process.
  void Initialize();
  bool DisplayAvailable() const { return displayAvailable_; }
  const std::string& DisplayError() const { return displayError_; }

  // The event loop; returns at once when the application was terminated.
  void Run();
  void Terminate();
  // Only the first termination sets the exit status.
  void Terminate(int exitCode);
  bool Terminated() const { return terminated_; }

  // Any thread: queues method(data) for the main thread, in posting order.
  void QueueAsyncCall(TMainQueue::TAsyncMethod method, int64_t data,
                      TMainQueue::TRelease release = nullptr);
  // Main thread: serves synchronous calls and delivers the queued calls; an
  // error raised by one goes to HandleException and the rest still run.
  // Nothing more is delivered once the application is terminated.
  void ProcessPendingCalls();
  void HandleException(TComponent* sender, const std::exception& e);

  // One-shot and repeating timers of the main thread. Returns a handle.
  using TTimerCallback = std::function<void()>;
  int AddTimer(std::chrono::milliseconds interval, TTimerCallback callback);
  void RemoveTimer(int handle);
  // The earliest deadline of the enabled timers, or a far one.
  std::chrono::steady_clock::time_point NextTimerDeadline() const;
  // Runs the timers whose time has come.
  void FireDueTimers();

  // The form whose closing ends the event loop.
  TComponent* MainForm() const { return mainForm_; }
  void SetMainForm(TComponent* form) { mainForm_ = form; }
  // Called by the main form when it closes.
  void MainFormClosed() { Terminate(); }

  TWidgetSet& WidgetSet() { return *widgetSet_; }

private:
  struct TTimer {
    std::chrono::milliseconds Interval;
    std::chrono::steady_clock::time_point Due;
    TTimerCallback Callback;
  };
  std::unique_ptr<TWidgetSet> widgetSet_;
  bool displayAvailable_ = false;
  std::string displayError_;
  bool terminated_ = false;
  TComponent* mainForm_ = nullptr;
  std::map<int, TTimer> timers_;
  int nextTimer_ = 1;
};

// The process's application object; exists from start-up to shut-down.
extern TApplication* Application;
