#pragma once
// The worker thread of every component, and the guard of main-thread-only
// methods.
#include <functional>

#include "platform/Thread.h"

class TUniversalThread : public TThread {
public:
  // Created suspended; `work` runs once after Start.
  explicit TUniversalThread(std::function<void()> work);
  ~TUniversalThread() override;

  bool IsTerminated() const { return Terminated(); }
  const char* ClassName() const override { return "TUniversalThread"; }

protected:
  void Execute() override;

private:
  std::function<void()> work_;
};

// Raises "Not the Main Thread: " + the calling thread's class name unless it
// runs on the main thread.
void AssertMainThread();
