// The widget set of the headless build: nothing is drawn; the event loop
// sleeps on the main thread's queue until a post, a notification or the
// next timer wakes it.
#include "platform/Application.h"
#include "platform/FormPeer.h"
#include "platform/WidgetSet.h"

namespace {

class THeadlessWidgetSet : public TWidgetSet {
public:
  bool Headless() const override { return true; }
  bool Initialize(std::string&) override { return true; }
  void RunLoop(TApplication& app) override {
    while (!app.Terminated()) {
      app.ProcessPendingCalls();
      if (app.Terminated()) break;
      app.FireDueTimers();
      if (app.Terminated()) break;
      if (!TMainQueue::Instance().HasWork())
        TMainQueue::Instance().WaitForWork(app.NextTimerDeadline());
    }
  }
  void WakeUp() override {}
  void Quit() override {}
  std::unique_ptr<TFormPeer> CreateFormPeer() override { return CreateNullFormPeer(); }
};

}  // namespace

std::unique_ptr<TWidgetSet> CreateHeadlessWidgetSet() { return std::make_unique<THeadlessWidgetSet>(); }
