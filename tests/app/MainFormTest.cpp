// The main form's logic, on widget sets that draw nothing: the phases, the
// failures, the cancel, the lock file and the system log.
#include "app/MainFrm.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/AppFixture.h"

// Another launcher's moves, played between this one's open and lock of the
// lock file: while armed, the next flock first deletes the file at that name
// (as a failing launcher does) and makes a new one there (as a third
// launcher's open does). Only this test binary's calls pass through here.
namespace {
// Empty means disarmed; the hook plays its race once for the name set here.
std::string raceLockName;
}

// A C-linkage definition in the test binary takes the place of the library's flock. dlsym with
// RTLD_NEXT finds the next definition, which does the real locking.
extern "C" int flock(int fd, int operation) {
  using TFlock = int (*)(int, int);
  static const auto real = reinterpret_cast<TFlock>(::dlsym(RTLD_NEXT, "flock"));
  if (!raceLockName.empty()) {
    // Moved out and cleared before acting, so the race plays exactly once. The descriptor about to
    // be locked then refers to an unlinked file, while a new file stands at the name.
    const std::string name = std::move(raceLockName);
    raceLockName.clear();
    ::unlink(name.c_str());
    ::close(::open(name.c_str(), O_RDWR | O_CREAT, 0666));
  }
  return real(fd, operation);
}

namespace {

// Draws nothing but behaves as the windowed build does.
class TWindowedStandIn : public TWidgetSet {
public:
  // Reporting a windowed build makes the form take its windowed paths, such as waiting to be
  // closed after a failure. The loop returns at once and the peer draws nothing.
  bool Headless() const override { return false; }
  bool Initialize(std::string&) override { return true; }
  void RunLoop(TApplication&) override {}
  void WakeUp() override {}
  void Quit() override {}
  std::unique_ptr<TFormPeer> CreateFormPeer() override { return CreateNullFormPeer(); }
};

class MainFormTest : public AppFixture {
public:
  // With headless true, the existing Application is kept; those tests have already replaced it
  // with a headless one.
  void MakeForm(bool headless) {
    if (!headless) {
      delete Application;
      Application = new TApplication(std::make_unique<TWindowedStandIn>());
    }
    form = new TMainForm(Application);
    Application->SetMainForm(form);
    // Keep collecting the lines beside the form's own handler.
    auto formHandler = MainLogger->OnRecordAdded;
    // Wraps the form's handler so every line is recorded and still reaches the form. It must be
    // installed after the form, which sets its own handler.
    MainLogger->OnRecordAdded = [this, formHandler](TLog* sender, const std::string& line) {
      lines.push_back(line);
      formHandler(sender, line);
    };
    // System log records are diverted here with their priority, LOG_ERR or LOG_WARNING.
    form->Logger->SetWriter([this](int priority, const std::string& m) { records.emplace_back(priority, m); });
    // A launcher that starts a harmless stand-in for the runtime.
    form->Descriptor->Destination = dir.Path();
    form->Descriptor->App = "app";
    form->Descriptor->LaunchPath = "/runtime.sh";
    // The script the launcher runs exits 0 at once. owner_all makes it executable by its owner.
    std::ofstream(dir / "runtime.sh") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(dir / "runtime.sh", std::filesystem::perms::owner_all);
  }
  // Names the entries f0, f1 and so on, with zero size and empty fields. Only the total drives the
  // progress.
  void SetTotal(int64_t total, int files = 1) {
    form->Descriptor->TotalSize = total;
    for (int i = 0; i < files; ++i)
      form->Descriptor->Files.push_back(std::make_unique<TFileEntry>("f" + std::to_string(i), 0, "", "", ""));
  }
  int ErrorRecords() const {
    int n = 0;
    for (const auto& r : records) n += r.first == LOG_ERR;
    return n;
  }
  // The single look every failure path must reach: the log folded out to 280 pixels, the progress
  // reset and the button turned to Close.
  void ExpectFailedWindow() {
    EXPECT_EQ(form->State, stFailed);
    EXPECT_EQ(form->View().Label, "Failed.");
    EXPECT_EQ(form->View().Button, "Close");
    EXPECT_FALSE(form->View().Marquee);
    EXPECT_EQ(form->View().Position, 0);
    EXPECT_TRUE(form->View().MemoVisible);
    EXPECT_EQ(form->View().Height, 280);
  }

  TempDir dir;
  TMainForm* form = nullptr;
  std::vector<std::pair<int, std::string>> records;
};

TEST_F(MainFormTest, StartsVerifyingWithACollapsedWindow) {
  MakeForm(false);
  EXPECT_EQ(form->State, stVerifying);
  const TFormView& v = form->View();
  EXPECT_EQ(v.Caption, "Vorn Launcher");
  EXPECT_EQ(v.Label, "Verifying...");
  EXPECT_EQ(v.Button, "Cancel");
  EXPECT_TRUE(v.Marquee);
  EXPECT_FALSE(v.MemoVisible);
  EXPECT_FALSE(v.ArrowDown);
  EXPECT_EQ(v.Width, 480);
  EXPECT_EQ(v.Height, 112);
  ASSERT_EQ(form->MemoLines().size(), 1u);
  // rfind with a start position of 0 is a starts-with test on the banner line.
  EXPECT_EQ(form->MemoLines()[0].rfind("Vorn Launcher v" + GetVersion() + " for " + GetPlatform() + ", running from /", 0),
            0u);
}

TEST_F(MainFormTest, ArrowExpandsAndCollapsesTheLog) {
  MakeForm(false);
  form->ExpanderArrowClick();
  EXPECT_TRUE(form->View().MemoVisible);
  EXPECT_TRUE(form->View().ArrowDown);
  EXPECT_TRUE(form->View().Sizeable);
  EXPECT_EQ(form->View().Height, 280);
  form->ExpanderArrowClick();
  EXPECT_FALSE(form->View().MemoVisible);
  EXPECT_EQ(form->View().Width, 480);
  EXPECT_EQ(form->View().Height, 112);
}

TEST_F(MainFormTest, ProgressCountsUpToTheTotalThenStartsTheLauncher) {
  struct Case {
    const char* name;
    std::string source;
    const char* label;
  };
  for (const Case& c : {Case{"web", "http://h/app", "Downloading..."}, Case{"package", "/p/a.vorn-package", "Unpacking..."}}) {
    SCOPED_TRACE(c.name);
    MakeForm(false);
    form->Package->Location = c.source;
    SetTotal(30, 2);
    // The third argument adds to Downloaded. 10 of 30 leaves the form in Verifying but switches
    // the marquee to a real bar.
    form->OnProgress(nullptr, stVerifying, 10);
    EXPECT_EQ(form->State, stVerifying);
    EXPECT_EQ(form->View().Label, "Verifying...");
    EXPECT_FALSE(form->View().Marquee);
    EXPECT_EQ(form->View().Maximum, 30);
    EXPECT_EQ(form->View().Position, 10);
    // Adding 20 gives 30, which equals the total, so the run finishes and the launcher starts.
    form->OnProgress(nullptr, stDownloading, 20);
    EXPECT_EQ(form->State, stDownloading);
    EXPECT_EQ(form->View().Label, "Finished.");
    EXPECT_EQ(form->View().Button, "Hide");
    // The launcher was started and reports; one second later the window closes.
    ASSERT_TRUE(PumpUntil([&] { return form->State == stDone; })) << AllLines();
    EXPECT_TRUE(Logged("Done."));
    EXPECT_FALSE(form->Closed());
    // Due timers are fired on each pump so that the one-second close timer runs.
    ASSERT_TRUE(PumpUntil([&] {
      Application->FireDueTimers();
      return form->Closed();
    }));
    EXPECT_TRUE(Application->Terminated());
    delete form;  // the warning records go out as the form is destroyed
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_EQ(r.first, LOG_WARNING) << r.second;
    EXPECT_EQ(records.back().second, "[Warning] Done.");
    // The form is rebuilt for the next case, so what this case collected is cleared first.
    records.clear();
    lines.clear();
  }
}

TEST_F(MainFormTest, LabelSaysDownloadingAtTheFirstFetchedFile) {
  MakeForm(false);
  form->Package->Location = "http://h/app";
  SetTotal(100, 3);
  // With a web source, the first fetched bytes switch the label even though only 10 of 100 have
  // arrived.
  form->OnProgress(nullptr, stDownloading, 10);
  EXPECT_EQ(form->State, stDownloading);
  EXPECT_EQ(form->View().Label, "Downloading...");
}

TEST_F(MainFormTest, EveryFailureReportGivesTheSameFailedWindowOnce) {
  struct Case {
    const char* name;
    std::function<void(TMainForm*)> fail;
  };
  const std::vector<Case> cases = {
      {"downloader", [](TMainForm* f) { f->OnProgress(nullptr, stFailed, 0); }},
      {"descriptor", [](TMainForm* f) { f->OnDescriptorLoaded(nullptr, dlsFailed); }},
      {"package", [](TMainForm* f) { f->OnPackageLoaded(nullptr, plsFailed); }},
      {"launcher", [](TMainForm* f) { f->OnLauncherChanged(nullptr, lsFailed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeForm(false);
    SetTotal(10);
    // Logged before the failure, this line must be the last error record. That shows the failure
    // flushes the whole buffer, banner included, hence at least two records.
    MainLogger->Add("before the failure");
    c.fail(form);
    ExpectFailedWindow();
    const int flushed = ErrorRecords();
    EXPECT_GE(flushed, 2);
    EXPECT_EQ(records.back().second, "[Error] before the failure");
    // A second failure changes nothing and flushes nothing.
    c.fail(form);
    form->OnProgress(nullptr, stFailed, 0);
    EXPECT_EQ(ErrorRecords(), flushed);
    // The memo keeps what it showed at the failure.
    const size_t shown = form->MemoLines().size();
    MainLogger->Add("after the failure");
    EXPECT_EQ(form->MemoLines().size(), shown);
    // Progress after the failure is ignored.
    form->OnProgress(nullptr, stVerifying, 10);
    EXPECT_EQ(form->View().Label, "Failed.");
    EXPECT_FALSE(form->Closed());
    delete form;
    records.clear();
  }
}

TEST_F(MainFormTest, CancelStopsLogsFlushesAndClosesTheWindow) {
  MakeForm(false);
  SetTotal(10);
  form->OnProgress(nullptr, stDownloading, 5);
  form->CancelButtonClick();
  EXPECT_TRUE(Logged("Cancelled by the User."));
  EXPECT_EQ(form->State, stFailed);
  // Cancel leaves the label as it was, yet the state still becomes stFailed.
  EXPECT_EQ(form->View().Label, "Downloading...");  // left as it was
  EXPECT_TRUE(form->Closed());
  EXPECT_TRUE(Application->Terminated());
  EXPECT_GT(ErrorRecords(), 0);
  EXPECT_EQ(records.back().second, "[Error] Cancelled by the User.");
  const size_t flushed = records.size();
  // The close query that follows the close must not cancel or flush a second time.
  form->FormCloseQuery();  // a second close cancels nothing more
  EXPECT_EQ(records.size(), flushed);
}

TEST_F(MainFormTest, HideBeforeTheLauncherReportsIsACancelAndEndsTheRun) {
  MakeForm(false);
  // The script sleeps, so the form shows Hide before the launcher reports. A click in that window
  // counts as a cancel.
  std::ofstream(dir / "runtime.sh") << "#!/bin/sh\nsleep 0.3\n";
  SetTotal(10);
  form->OnProgress(nullptr, stVerifying, 10);
  ASSERT_EQ(form->View().Button, "Hide");
  form->CancelButtonClick();
  EXPECT_TRUE(Logged("Cancelled by the User."));
  EXPECT_EQ(form->State, stFailed);
  EXPECT_TRUE(Application->Terminated());
  // The launcher, told to stop without killing, still reports success; the
  // run is over by then and its report changes nothing.
  PumpFor(std::chrono::milliseconds(1500));
  EXPECT_FALSE(Logged("Done.")) << AllLines();
  EXPECT_EQ(form->State, stFailed);
}

TEST_F(MainFormTest, ProgressAfterFinishedRepeatsTheFinish) {
  MakeForm(false);
  SetTotal(10);
  form->OnProgress(nullptr, stVerifying, 10);
  // Adding 0 after the finish keeps Downloaded at 10 and asks for the finish again. The count of
  // "Done." lines below must still be one.
  form->OnProgress(nullptr, stVerifying, 0);
  EXPECT_EQ(form->Downloaded, 10);
  EXPECT_EQ(form->View().Label, "Finished.");
  ASSERT_TRUE(PumpUntil([&] { return form->State == stDone; }));
  PumpFor(std::chrono::milliseconds(50));
  int done = 0;
  for (const auto& l : lines) done += l == "Done.";
  EXPECT_EQ(done, 1) << "the second start of the launcher had an effect";
}

TEST_F(MainFormTest, NoFileEntriesFinishesAtOnce) {
  MakeForm(false);
  form->OnDescriptorLoaded(nullptr, dlsLoaded);
  EXPECT_EQ(form->View().Label, "Finished.");
  ASSERT_TRUE(PumpUntil([&] { return form->State == stDone; })) << AllLines();
  // The lock file lives as long as the form and is removed when the form is destroyed.
  EXPECT_TRUE(std::filesystem::exists(dir / ".lock"));
  delete form;
  EXPECT_FALSE(std::filesystem::exists(dir / ".lock"));
}

TEST_F(MainFormTest, LockHeldByAnotherInstanceFailsAndStartsNoDownloader) {
  MakeForm(false);
  SetTotal(10);
  const int other = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT, 0666);
  // Holding flock on the same name from another descriptor makes the form's non-blocking lock
  // fail.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  form->OnDescriptorLoaded(nullptr, dlsLoaded);
  EXPECT_TRUE(Logged("FATAL: Unable to create a lock file: \"" + dir / ".lock" +
                     "\". Another instance of Vorn Launcher is running?"));
  ExpectFailedWindow();
  EXPECT_TRUE(form->Downloaders.empty());
  ::close(other);
}

TEST_F(MainFormTest, LockWonOnAFileDeletedMeanwhileIsTakenAgainOnTheFileNowThere) {
  MakeForm(false);
  SetTotal(10);
  // Arms the hook: between the form's open and its flock, the file at the name is replaced.
  raceLockName = dir / ".lock";
  form->OnDescriptorLoaded(nullptr, dlsLoaded);
  ASSERT_TRUE(raceLockName.empty()) << "the race was not played";
  ASSERT_GE(form->LockFile, 0) << AllLines();
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(form->LockFile, &held), 0);
  ASSERT_EQ(::stat((dir / ".lock").c_str(), &named), 0);
  // The form must notice that its locked file is no longer the one at the name and lock again on
  // the new one.
  EXPECT_EQ(held.st_ino, named.st_ino) << "the lock is held on a file nobody else can find";
  // So a further launcher finds the file at the name locked.
  const int other = ::open((dir / ".lock").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // A non-blocking lock on the file now at the name must be refused.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(MainFormTest, LockFileThatCannotBeOpenedIsNamedWithTheSystemsReason) {
  const std::string outside = dir / "outside.txt";
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link to a file outside", [&](const std::string& lock) { std::filesystem::create_symlink(outside, lock); },
       "The lock file cannot be opened: Too many levels of symbolic links."},
      {"directory", [](const std::string& lock) { std::filesystem::create_directories(lock); },
       "The lock file cannot be opened: Is a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted and rewrites the outside file. That file must still
    // read "keep" afterwards, showing that nothing was written through the link.
    std::filesystem::remove_all(dir / ".lock");
    std::ofstream(outside) << "keep";
    lines.clear();
    MakeForm(false);
    SetTotal(10);
    c.plant(dir / ".lock");
    form->OnDescriptorLoaded(nullptr, dlsLoaded);
    const std::string part = "FATAL: Unable to create a lock file: \"" + dir / ".lock" +
                             "\". Another instance of Vorn Launcher is running?";
    const auto at = std::find(lines.begin(), lines.end(), part);
    ASSERT_NE(at, lines.end()) << AllLines();
    ASSERT_NE(at + 1, lines.end()) << AllLines();
    // The system's reason must be the line right after the FATAL line.
    EXPECT_EQ(*(at + 1), c.reason);
    ExpectFailedWindow();
    EXPECT_TRUE(form->Downloaders.empty());
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  }
}

TEST_F(MainFormTest, OutcomeIsFinalOnceTheHeadlessRunHasEnded) {
  delete Application;
  Application = new TApplication(CreateHeadlessWidgetSet());
  MakeForm(true);
  SetTotal(10);
  // A success report that was already queued when the run failed.
  Application->QueueAsyncCall([this](int64_t) { form->OnProgress(nullptr, stFailed, 0); }, 0);
  Application->QueueAsyncCall([this](int64_t) { form->OnLauncherChanged(nullptr, lsDone); }, 0);
  Application->ProcessPendingCalls();
  EXPECT_EQ(Application->ExitCode, 1);
  // Even handed over directly, a late report changes nothing.
  form->OnLauncherChanged(nullptr, lsDone);
  // A later Terminate with 0 must leave the exit code of 1 set by the failure.
  Application->Terminate(0);
  EXPECT_EQ(Application->ExitCode, 1);
  EXPECT_FALSE(Logged("Done.")) << AllLines();
  EXPECT_EQ(form->State, stFailed);
}

TEST_F(MainFormTest, UnmakeableDestinationIsReportedAndLeavesTheWindowWaiting) {
  MakeForm(false);
  std::ofstream(dir / "file") << "x";
  form->Descriptor->Destination = dir / "file/sub";
  SetTotal(10);
  // Queued rather than called directly, so the exception comes out of ProcessPendingCalls, which
  // the test expects to log it as unhandled.
  Application->QueueAsyncCall([this](int64_t) { form->OnDescriptorLoaded(nullptr, dlsLoaded); }, 0);
  Application->ProcessPendingCalls();
  EXPECT_TRUE(Logged("Unhandled Exception: Unable to create directory: \"" + dir / "file/sub" + "\"."));
  // The windowed build then stays in Verifying. The headless test below expects exit code 1 for
  // the same case.
  EXPECT_EQ(form->State, stVerifying);
}

TEST_F(MainFormTest, HeadlessBuildEndsTheProcessInsteadOfWaiting) {
  struct Case {
    const char* name;
    std::function<void(MainFormTest*)> act;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"failure", [](MainFormTest* t) { t->form->OnProgress(nullptr, stFailed, 0); }, 1},
      {"destination cannot be made",
       [](MainFormTest* t) {
         std::ofstream(t->dir / "file") << "x";
         t->form->Descriptor->Destination = t->dir / "file/sub";
         Application->QueueAsyncCall([t](int64_t) { t->form->OnDescriptorLoaded(nullptr, dlsLoaded); }, 0);
         Application->ProcessPendingCalls();
       },
       1},
      {"launcher done", [](MainFormTest* t) { t->form->OnLauncherChanged(nullptr, lsDone); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh headless application, which MakeForm(true) keeps.
    delete Application;
    Application = new TApplication(CreateHeadlessWidgetSet());
    lines.clear();
    MakeForm(true);
    SetTotal(10);
    c.act(this);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_EQ(Application->ExitCode, c.exitCode);
    // Only the failing cases must end in stFailed; the successful case checks just the exit code.
    if (c.exitCode) {
      EXPECT_EQ(form->State, stFailed) << AllLines();
    }
  }
}

}  // namespace
