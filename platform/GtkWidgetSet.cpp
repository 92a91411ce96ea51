// The widget set of the windowed build, on GTK 2. The application's queue
// wakes GTK's own main loop through an idle source, which GLib lets any
// thread add; the pending calls then run on the main thread.
#include <gtk/gtk.h>

#include <atomic>

#include "platform/Application.h"
#include "platform/FormPeer.h"
#include "platform/WidgetSet.h"

namespace {

class TGtkWidgetSet : public TWidgetSet {
public:
  bool Headless() const override { return false; }

  bool Initialize(std::string& error) override {
    // gtk_init_check reports a missing display instead of aborting.
    if (gtk_init_check(nullptr, nullptr)) {
      initialized_ = true;
      return true;
    }
    const char* display = g_getenv("DISPLAY");
    error = display && *display ? std::string("cannot open the display \"") + display + "\""
                                : std::string("no display is set (DISPLAY is empty)");
    return false;
  }

  void RunLoop(TApplication& app) override {
    if (!initialized_) return;
    app_ = &app;
    Service();
    if (!app.Terminated()) {
      inLoop_ = true;
      gtk_main();
      inLoop_ = false;
    }
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    app_ = nullptr;
  }

  void WakeUp() override {
    if (!initialized_ || scheduled_.exchange(true)) return;
    g_idle_add(&TGtkWidgetSet::OnIdle, this);
  }

  void Quit() override {
    if (inLoop_) gtk_main_quit();
  }

  std::unique_ptr<TFormPeer> CreateFormPeer() override { return CreateNullFormPeer(); }

private:
  static gboolean OnIdle(gpointer self) {
    auto* ws = static_cast<TGtkWidgetSet*>(self);
    ws->scheduled_ = false;
    ws->Service();
    return G_SOURCE_REMOVE;
  }

  static gboolean OnTimer(gpointer self) {
    auto* ws = static_cast<TGtkWidgetSet*>(self);
    ws->timer_ = 0;
    ws->Service();
    return G_SOURCE_REMOVE;
  }

  // Delivers what is due and arms one GLib timeout for the next timer.
  void Service() {
    if (!app_) return;
    app_->ProcessPendingCalls();
    if (!app_->Terminated()) app_->FireDueTimers();
    if (app_->Terminated()) {
      Quit();
      return;
    }
    if (timer_) g_source_remove(timer_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        app_->NextTimerDeadline() - std::chrono::steady_clock::now());
    const auto ms = std::max<long long>(0, std::min<long long>(wait.count(), 60000));
    timer_ = g_timeout_add(static_cast<guint>(ms), &TGtkWidgetSet::OnTimer, this);
  }

  bool initialized_ = false;
  bool inLoop_ = false;
  std::atomic<bool> scheduled_{false};
  TApplication* app_ = nullptr;
  guint timer_ = 0;
};

}  // namespace

std::unique_ptr<TWidgetSet> CreateGtkWidgetSet() { return std::make_unique<TGtkWidgetSet>(); }
