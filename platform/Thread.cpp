#include "platform/Thread.h"

#include "platform/MainQueue.h"

namespace {
thread_local TThread* currentThread = nullptr;
}

TThread::TThread() = default;

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] { Body(); });
}

void TThread::Body() {
  currentThread = this;
  try {
    Execute();
  } catch (...) {
    // An error that leaves the work ends the thread silently; components
    // report their own failures before it gets this far.
  }
  finished_.store(true);
  TMainQueue::Instance().Notify();
}

void TThread::Terminate() { terminated_.store(true); }

void TThread::WaitFor() {
  if (joined_) return;
  if (started_.exchange(true) == false) {
    // Never started: mark it so that a later Start does nothing.
    joined_ = true;
    return;
  }
  if (!thread_.joinable()) return;
  if (IsMainThread())
    TMainQueue::Instance().ServeSynchronousUntil([this] { return finished_.load(); });
  thread_.join();
  joined_ = true;
}

bool TThread::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (joined_) return true;
  if (started_.exchange(true) == false) {
    joined_ = true;
    return true;
  }
  if (!thread_.joinable()) return true;
  if (IsMainThread()) {
    if (!TMainQueue::Instance().ServeSynchronousUntil([this] { return finished_.load(); }, deadline)) return false;
  } else {
    // Off the main thread nobody is served meanwhile; just look now and then.
    while (!finished_.load()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  thread_.join();
  joined_ = true;
  return true;
}

void TThread::Synchronize(const std::function<void()>& call) {
  TMainQueue::Instance().Synchronize(call);
}

TThread* TThread::CurrentThread() { return currentThread; }
