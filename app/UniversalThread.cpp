#include "app/UniversalThread.h"

#include <string>

#include "platform/Exception.h"
#include "platform/MainQueue.h"

TUniversalThread::TUniversalThread(std::function<void()> work) : work_(std::move(work)) {}

TUniversalThread::~TUniversalThread() {
  // The work belongs to this object: it must end before the object goes.
  Terminate();
  WaitFor();
}

void TUniversalThread::Execute() { work_(); }

void AssertMainThread() {
  if (IsMainThread()) return;
  TThread* current = TThread::CurrentThread();
  throw Exception(std::string("Not the Main Thread: ") + (current ? current->ClassName() : "TExternalThread"));
}
