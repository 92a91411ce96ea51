#include "app/MainFrm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Logger.h"
#include "descriptor/BuildKey.h"
#include "download/CacheSweep.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "platform/CommandLine.h"

namespace {
constexpr int kWidth = 480, kExpandedHeight = 280, kCollapsedHeight = 112;
const char* const kDevelopmentBuildNote = " (development build: it trusts a key made for tests; not for users)";

// Opens, empties and locks the lock file; returns the open file, or -1 with
// `openError` set when the file cannot be opened at all (0 when it is
// locked by another). A link at the name is never followed. A lock won on a
// file that another launcher has just deleted locks nothing that a third
// would see, so it is given up and the file now at the name is taken.
int TakeLockFile(const std::string& name, int& openError) {
  openError = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      openError = errno;
      return -1;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      openError = S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    struct stat named;
    if (::stat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    ::close(fd);
  }
  return -1;
}
}  // namespace

TMainForm::TMainForm(TComponent* Owner) : TComponent(Owner) { FormCreate(); }

TMainForm::~TMainForm() { FormDestroy(); }

void TMainForm::FormCreate() {
  headless_ = Application->WidgetSet().Headless();
  peer_ = Application->WidgetSet().CreateFormPeer();
  view_.Caption = "Vorn Launcher";
  view_.Label = "Verifying...";
  view_.Button = "Cancel";
  // The window manager's close (title bar, Alt+F4) closes like the button:
  // the close query cancels what runs, then the window goes.
  peer_->Create({[this] { CancelButtonClick(); }, [this] { ExpanderArrowClick(); }, [this] { Close(); }});
  Logger = new TEventLog(this);

  Application->OnException = [this](TComponent* s, const std::exception& e) { ApplicationExceptionHandler(s, e); };
  MainLogger->OnRecordAdded = [this](TLog* s, const std::string& line) { EventLogRecordAddedHandler(s, line); };
  // A build that trusts the development key says so first thing, so that
  // nobody mistakes it for a release.
  MainLogger->Add("Vorn Launcher v" + GetVersion() + " for " + GetPlatform() + ", running from " + ExecutablePath() +
                  (BuiltWithDevelopmentKey() ? kDevelopmentBuildNote : ""));
  view_.Marquee = true;
  State = stVerifying;
  // The window starts collapsed, as the arrow's collapsing branch leaves it.
  ExpanderArrowClick();

  Descriptor = new TDescriptor(this);
  Descriptor->OnLoaded = [this](TComponent* s, TDescriptorLoadedState st) { OnDescriptorLoaded(s, st); };
  Package = new TPackage(this, Descriptor);
  Package->OnLoaded = [this](TComponent* s, TPackageLoadedState st) { OnPackageLoaded(s, st); };
  Downloaders.clear();
  Launcher = new TLauncher(this, Descriptor);
  Launcher->OnChanged = [this](TComponent* s, TLauncherState st) { OnLauncherChanged(s, st); };
}

bool TMainForm::EndWorkers() {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerGrace;
  // All are asked first, so that they wind down side by side.
  for (TDownloader* d : Downloaders) d->Stop();
  bool ended = true;
  for (TDownloader* d : Downloaders) ended = d->EndWithin(deadline) && ended;
  if (Launcher) ended = Launcher->EndWithin(deadline) && ended;
  if (Package) ended = Package->EndWithin(deadline) && ended;
  if (Descriptor) ended = Descriptor->EndWithin(deadline) && ended;
  if (!ended)
    MainLogger->Add("ERROR: Some work did not stop within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kWorkerGrace).count()) +
                    " seconds; the process ends without waiting for it.");
  return ended;
}

void TMainForm::FormDestroy() {
  if (State == stDone) FlushLog(false);
  if (!EndWorkers()) {
    // A worker stuck in a blocking call must not keep the process alive;
    // the components it still uses cannot be released under it.
    ReleaseLockFile();
    std::fflush(stdout);
    std::_Exit(Application ? Application->ExitCode : 0);
  }
  // Workers read the descriptor and the package loader: they go first, and
  // releasing each waits for its thread.
  for (TDownloader* d : Downloaders) delete d;
  Downloaders.clear();
  delete Launcher;
  Launcher = nullptr;
  delete Package;
  Package = nullptr;
  delete Descriptor;
  Descriptor = nullptr;
  ReleaseLockFile();
  if (shutdownTimer_) Application->RemoveTimer(shutdownTimer_);
  if (MainLogger) MainLogger->OnRecordAdded = nullptr;
  if (Application) Application->OnException = nullptr;
}

void TMainForm::Render() { peer_->Render(view_); }

void TMainForm::Load(const std::string& Source) {
  Package->Location = Source;
  Descriptor->Location = Source;
  if (GetUrlType(Source) == utPackage)
    Package->Start();
  else
    Descriptor->Start();
}

void TMainForm::Show() {
  Render();
  peer_->Show();
}

void TMainForm::Close() {
  if (closed_) return;
  FormCloseQuery();
  closed_ = true;
  peer_->Hide();
  if (Application->MainForm() == this) Application->MainFormClosed();
}

void TMainForm::FormCloseQuery() { Cancel(); }

void TMainForm::CancelButtonClick() {
  Cancel();
  Close();
}

void TMainForm::ShutdownTimerTimer() {
  Application->RemoveTimer(shutdownTimer_);
  shutdownTimer_ = 0;
  Close();
}

void TMainForm::Cancel() {
  if (State == stDone || State == stFailed) return;
  MainLogger->Add("Cancelled by the User.");
  State = stFailed;
  for (TDownloader* d : Downloaders) d->Stop();
  Launcher->Stop(false);
  FlushLog(true);
}

void TMainForm::FlushLog(bool AsError) { MainLogger->FlushTo(*Logger, AsError); }

void TMainForm::ExpanderArrowClick() {
  if (!view_.ArrowDown) {
    view_.ArrowDown = true;
    view_.Height = kExpandedHeight;
    view_.Sizeable = true;
    view_.MemoVisible = true;
  } else {
    view_.MemoVisible = false;
    view_.ArrowDown = false;
    view_.Sizeable = false;
    view_.Width = kWidth;
    view_.Height = kCollapsedHeight;
  }
  Render();
}

void TMainForm::ApplicationExceptionHandler(TComponent*, const std::exception& E) {
  MainLogger->Add(std::string("Unhandled Exception: ") + E.what());
  if (headless_ && State != stDone && State != stFailed) {
    // Nobody is there to cancel a launch that cannot go on.
    MainLogger->Add("FATAL: The launch cannot go on after this error.");
    Fail();
  }
}

void TMainForm::EventLogRecordAddedHandler(TLog*, const std::string& Line) {
  AssertMainThread();
  if (State == stFailed) return;
  memo_.push_back(Line);
  peer_->AppendMemoLine(Line);
}

void TMainForm::OnPackageLoaded(TComponent*, TPackageLoadedState AState) {
  AssertMainThread();
  if (AState == plsLoaded)
    Descriptor->Start();
  else
    Fail();
}

void TMainForm::OnDescriptorLoaded(TComponent*, TDescriptorLoadedState AState) {
  AssertMainThread();
  if (AState == dlsFailed) {
    Fail();
    return;
  }
  if (Descriptor->Optimistic) Launcher->Start(true);
  EnsureDirectory(Descriptor->Destination);
  LockFileName = AppendPathSeparator(Descriptor->Destination) + ".lock";
  int openError = 0;
  const int fd = TakeLockFile(LockFileName, openError);
  if (fd < 0) {
    MainLogger->Add("FATAL: Unable to create a lock file: \"" + LockFileName +
                    "\". Another instance of Vorn Launcher is running?");
    // A file that cannot even be opened is no sign of another instance.
    if (openError == EINVAL)
      MainLogger->Add("The lock file cannot be opened: it is not a regular file.");
    else if (openError != 0)
      MainLogger->Add("The lock file cannot be opened: " + std::string(std::strerror(openError)) + ".");
    Fail();
    return;
  }
  LockFile = fd;
  // With the lock held, leftovers of earlier runs are nobody's: the first
  // downloader removes them while the others wait.
  const auto sweep = std::make_shared<TCacheSweep>(Descriptor->Destination);
  for (int i = 1; i <= 10; ++i) {
    auto* downloader = new TDownloader(this, Descriptor, Package, i);
    downloader->Sweep = sweep;
    downloader->OnProgress = [this](TComponent* s, TState st, int64_t amount) { OnProgress(s, st, amount); };
    downloader->Start();
    Downloaders.push_back(downloader);
  }
  // No file entries means no progress event: the total (0) is reached now.
  if (Descriptor->FileCount() == 0) OnProgress(this, stVerifying, 0);
}

void TMainForm::Fail() { OnProgress(this, stFailed, 0); }

void TMainForm::OnProgress(TComponent*, TState AState, int64_t Amount) {
  AssertMainThread();
  if (State == stDone || State == stFailed) return;
  if (AState == stFailed) {
    State = stFailed;
    view_.Label = "Failed.";
    view_.Button = "Close";
    view_.Marquee = false;
    view_.Position = 0;
    for (TDownloader* d : Downloaders) d->Stop();
    FlushLog(true);
    if (!view_.ArrowDown) ExpanderArrowClick();
    Launcher->Stop(true);
    ReleaseLockFile();
    Render();
    if (headless_) Application->Terminate(1);
    return;
  }
  if (AState == stDownloading && State == stVerifying) {
    State = stDownloading;
    view_.Label = GetUrlType(Package->Location) == utPackage ? "Unpacking..." : "Downloading...";
  }
  if (AState == stVerifying || AState == stDownloading) {
    Downloaded += Amount;
    const int64_t total = Descriptor->TotalSize;
    // The bar takes 32-bit values: large totals are scaled down, the finish
    // test below stays on the exact sum.
    const int64_t scale = total > INT_MAX ? total / INT_MAX + 1 : 1;
    view_.Marquee = false;
    view_.Maximum = static_cast<int>(total / scale);
    view_.Position = static_cast<int>(Downloaded / scale);
    if (Downloaded == total) {
      view_.Label = "Finished.";
      view_.Button = "Hide";
      if (Descriptor->Optimistic)
        Launcher->Stop(false);
      else
        Launcher->Start(false);
    }
  }
  Render();
}

void TMainForm::OnLauncherChanged(TComponent*, TLauncherState AState) {
  // After the end of the run, the outcome is settled.
  if (Application->Terminated()) return;
  if (AState == lsFailed) {
    Fail();
    return;
  }
  MainLogger->Add("Done.");
  State = stDone;
  if (headless_) {
    Application->Terminate(0);
    return;
  }
  if (!shutdownTimer_)
    shutdownTimer_ = Application->AddTimer(std::chrono::milliseconds(1000), [this] { ShutdownTimerTimer(); });
}

void TMainForm::ReleaseLockFile() {
  if (LockFile < 0) return;
  ::unlink(LockFileName.c_str());
  ::close(LockFile);
  LockFile = -1;
}
