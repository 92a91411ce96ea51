#pragma once
// The main form: the only window, and the conductor of one launch.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "descriptor/Descriptor.h"
#include "download/Downloader.h"
#include "launch/Launcher.h"
#include "package/Package.h"
#include "platform/Component.h"
#include "platform/EventLog.h"
#include "platform/FormPeer.h"

class TLog;

class TMainForm : public TComponent {
public:
  // Creating the form runs FormCreate.
  explicit TMainForm(TComponent* Owner);
  // Runs FormDestroy.
  ~TMainForm() override;

  void Load(const std::string& Source);
  void Show();
  // Closes the window: the close query cancels what still runs; the main
  // form's closing ends the event loop.
  void Close();

  void Cancel();
  void FlushLog(bool AsError);
  // Stops every worker and waits for them, for kWorkerGrace at most; false
  // (with an "ERROR: " line) when one is still running then.
  bool EndWorkers();
  static constexpr std::chrono::milliseconds kWorkerGrace{5000};

  // Handlers.
  void CancelButtonClick();
  void ExpanderArrowClick();
  void FormCloseQuery();
  void ShutdownTimerTimer();
  void ApplicationExceptionHandler(TComponent* Sender, const std::exception& E);
  void EventLogRecordAddedHandler(TLog* Sender, const std::string& Line);
  void OnDescriptorLoaded(TComponent* Sender, TDescriptorLoadedState State);
  void OnPackageLoaded(TComponent* Sender, TPackageLoadedState State);
  void OnProgress(TComponent* Sender, TState State, int64_t Amount);
  void OnLauncherChanged(TComponent* Sender, TLauncherState State);

  // What the window shows, and the lines of its log memo.
  const TFormView& View() const { return view_; }
  const std::vector<std::string>& MemoLines() const { return memo_; }
  bool Closed() const { return closed_; }

  TEventLog* Logger;
  TDescriptor* Descriptor;
  TPackage* Package;
  std::vector<TDownloader*> Downloaders;
  TLauncher* Launcher;
  int LockFile = -1;
  std::string LockFileName;
  TState State = stVerifying;
  int64_t Downloaded = 0;

private:
  void FormCreate();
  void FormDestroy();
  // The failure steps; the headless build then ends the process.
  void Fail();
  void ReleaseLockFile();
  void Render();

  std::unique_ptr<TFormPeer> peer_;
  TFormView view_;
  std::vector<std::string> memo_;
  int shutdownTimer_ = 0;
  bool closed_ = false;
  bool headless_ = false;
};
