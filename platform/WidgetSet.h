#pragma once
// The seam between the program and whatever draws it: the windowed build
// links the GTK 2 widget set, the headless build one that draws nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class TApplication;
class TFormPeer;

class TWidgetSet {
public:
  virtual ~TWidgetSet() = default;
  // True for the widget set that draws nothing.
  virtual bool Headless() const = 0;
  // Opens the display where there is one. Never aborts: a display that
  // cannot be opened is reported as false with a reason in `error`.
  virtual bool Initialize(std::string& error) = 0;
  // Runs the event loop: delivers the application's pending calls and timers
  // until the application is terminated.
  virtual void RunLoop(TApplication& app) = 0;
  // Any thread: the event loop has work waiting.
  virtual void WakeUp() = 0;
  // Main thread: the application was terminated.
  virtual void Quit() = 0;
  // A peer that draws a form, or a peer that draws nothing.
  virtual std::unique_ptr<TFormPeer> CreateFormPeer() = 0;
};

std::unique_ptr<TWidgetSet> CreateHeadlessWidgetSet();
// Defined only in the windowed build.
std::unique_ptr<TWidgetSet> CreateGtkWidgetSet();
