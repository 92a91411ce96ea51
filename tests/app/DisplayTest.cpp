// The windowed launcher on a real X display, driven with xdotool as a user
// would drive it: the log folds out and in, Cancel and Escape end the run,
// and a failure keeps the window open with the log until it is closed. A
// screenshot of each phase is left in <build>/test-artefacts/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Xdotool.h"

namespace fs = std::filesystem;
using namespace launchkit;
using namespace std::chrono_literals;

namespace {

// The designed window: collapsed and expanded sizes, the arrow's middle, and
// the Cancel button (75 x 25) kept 16 pixels from the right and 15 from the
// bottom edge.
constexpr int kWidth = 480, kCollapsedHeight = 112, kExpandedHeight = 280;
constexpr int kArrowX = 16 + 6, kArrowY = 64 + 6;
std::pair<int, int> ButtonMiddle(int width, int height) { return {width - 16 - 75 + 37, height - 15 - 25 + 12}; }

// Holds answers back until the test lets them go, for a minute at most.
class TGate {
public:
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 60s, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class DisplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "DISPLAY is not set";
    if (FindOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    import_ = FindOnPath("import");
    if (import_.empty()) GTEST_SKIP() << "import (imagemagick) is not installed";
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    fs::create_directories(tmp_ / "web/files");
    server_.ServeDirectory(tmp_ / "web");
  }

  void TearDown() override { gate_->Open(); }

  // Serves a signed descriptor at /launch.xml listing `files`, each a small
  // file below web/files (not made for names in `absent`).
  void Publish(const std::vector<std::string>& files, const std::vector<std::string>& absent = {}) {
    TLaunchSpec spec;
    spec.Base = server_.Url("/files");
    spec.Destination = tmp_ / "dest";
    spec.LaunchPath = "/no-such-program";  // these runs end before a launch
    for (const auto& name : files) {
      const std::string source = tmp_ / ("source-" + name);
      std::ofstream(source) << "content of " << name << "\n";
      spec.Files.push_back({name, source, ""});
      if (std::find(absent.begin(), absent.end(), name) == absent.end()) CopyFile(source, tmp_ / ("web/files/" + name));
    }
    ASSERT_EQ(SignDescriptor(DescriptorText(spec), tmp_ / "web/launch.xml"), "");
  }

  // Answers for `target` wait for the gate.
  void Hold(const std::string& target) {
    server_.Route(target, [gate = gate_, file = tmp_ / ("web" + target)](const TTestHttpRequest&) {
      gate->Wait();
      return TTestHttpResponse::Ok(ReadFile(file));
    });
  }

  std::unique_ptr<TBackgroundProgram> StartLauncher() {
    return std::make_unique<TBackgroundProgram>(std::vector<std::string>{LauncherPath(), server_.Url("/launch.xml")},
                                                LauncherOptions(home_));
  }

  // The launcher's visible window, moved to a place of its own so that other
  // windows on the display do not take its clicks; empty when none came.
  std::string FindWindow(pid_t pid, int x, int y) {
    auto found = Xdo({"search", "--sync", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                      "^Vorn Launcher$"},
                     20s);
    std::string id = found.output.substr(0, found.output.find('\n'));
    if (id.empty()) return id;
    Xdo({"windowmove", "--sync", id, std::to_string(x), std::to_string(y)});
    return id;
  }

  // The size once it has become `expected`, or the last one seen.
  std::pair<int, int> SizeBecomes(const std::string& window, std::pair<int, int> expected) {
    std::pair<int, int> size;
    for (int i = 0; i < 100; ++i) {
      size = WindowSize(window);
      if (size == expected) break;
      std::this_thread::sleep_for(50ms);
    }
    return size;
  }

  void Click(const std::string& window, int x, int y) {
    Xdo({"windowraise", window});
    auto r = Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
  }

  // The window manager's close request (title bar, Alt+F4).
  void CloseFromTitleBar(const std::string& window) {
    TProgramOptions options;
    options.timeout = 10s;
    const auto r = RunProgram({VORN_WM_DELETE, window}, options);
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
  }

  void ClickButton(const std::string& window) {
    const auto [width, height] = WindowSize(window);
    const auto [x, y] = ButtonMiddle(width, height);
    Click(window, x, y);
  }

  // Saves the window as <build>/test-artefacts/<name>.png and checks that a
  // PNG came out.
  void Screenshot(const std::string& window, const std::string& name) {
    fs::create_directories(ArtefactsDir());
    const std::string file = ArtefactsDir() + "/" + name + ".png";
    fs::remove(file);
    TProgramOptions options;
    options.timeout = 20s;
    auto r = RunProgram({import_, "-window", window, file}, options);
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
    const std::string png = ReadFile(file);
    EXPECT_GT(png.size(), 8u) << file;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << file << " is not a PNG";
  }

  TempDir tmp_;
  TTestHttpServer server_;
  std::shared_ptr<TGate> gate_ = std::make_shared<TGate>();
  std::string import_, home_;
};

// Every window gets a place of its own on the 1024 x 768 screen, clear of
// the middle, where windows of other tests open.
constexpr int kLeft = 0, kRight = 520, kTop = 0, kBottom = 480;

TEST_F(DisplayTest, ArrowFoldsTheLogOutAndInAndCancelButtonEndsTheRun) {
  Hold("/launch.xml");  // the window stays in "Verifying..."
  auto launcher = StartLauncher();
  ASSERT_TRUE(server_.WaitForRequest("/launch.xml", 20s)) << launcher->Output();
  const std::string window = FindWindow(launcher->Pid(), kLeft, kTop);
  ASSERT_FALSE(window.empty()) << "no window came up\n" << launcher->Output();

  EXPECT_EQ(WindowSize(window), std::make_pair(kWidth, kCollapsedHeight));
  Click(window, kArrowX, kArrowY);
  EXPECT_EQ(SizeBecomes(window, {kWidth, kExpandedHeight}), std::make_pair(kWidth, kExpandedHeight));
  Click(window, kArrowX, kArrowY);
  EXPECT_EQ(SizeBecomes(window, {kWidth, kCollapsedHeight}), std::make_pair(kWidth, kCollapsedHeight))
      << launcher->Output();
  Screenshot(window, "display-verifying");

  ClickButton(window);
  const auto status = launcher->WaitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "Cancel did not end the run\n" << launcher->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(HasLine(launcher->Output(), "Cancelled by the User.")) << launcher->Output();
}

TEST_F(DisplayTest, EscapeCancelsWhileDownloading) {
  if (const auto reason = PublishingUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_NO_FATAL_FAILURE(Publish({"a.bin", "b.bin"}));
  Hold("/files/b.bin");  // a.bin arrives, so the label reads "Downloading..."
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->WaitForOutput(" a.bin\n", 30s)) << launcher->Output();
  ASSERT_TRUE(server_.WaitForRequest("/files/b.bin", 20s)) << launcher->Output();
  const std::string window = FindWindow(launcher->Pid(), kRight, kTop);
  ASSERT_FALSE(window.empty()) << "no window came up\n" << launcher->Output();
  // The label follows the logged line through the main thread's queue.
  std::this_thread::sleep_for(500ms);
  Screenshot(window, "display-downloading");

  ASSERT_TRUE(launcher->Running()) << launcher->Output();
  Xdo({"windowraise", window});
  // Under a busy X server the key is now and then refused at the first try;
  // a refused key reached nobody, so it is sent again.
  TProgramResult sent;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sent = Xdo({"key", "--window", window, "Escape"});
    if (sent.exitStatus == 0 || !launcher->Running()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sent.exitStatus, 0) << sent.errors;
  const auto status = launcher->WaitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "Escape did not end the run\n" << launcher->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(HasLine(launcher->Output(), "Cancelled by the User.")) << launcher->Output();
}

TEST_F(DisplayTest, FailureShowsTheLogAndKeepsTheWindowUntilClosed) {
  if (const auto reason = PublishingUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_NO_FATAL_FAILURE(Publish({"missing.bin"}, {"missing.bin"}));  // answered with 404
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->WaitForOutput(" ^ FAILED: ", 30s)) << launcher->Output();
  const std::string window = FindWindow(launcher->Pid(), kLeft, kBottom);
  ASSERT_FALSE(window.empty()) << "no window came up\n" << launcher->Output();
  // The failure folds the log out by itself.
  EXPECT_EQ(SizeBecomes(window, {kWidth, kExpandedHeight}), std::make_pair(kWidth, kExpandedHeight));
  Screenshot(window, "display-failed");
  EXPECT_TRUE(launcher->Running()) << "the window did not wait to be closed\n" << launcher->Output();

  ClickButton(window);  // it reads "Close" now
  const auto status = launcher->WaitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "Close did not end the run\n" << launcher->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(HasLine(launcher->Output(), "Cancelled by the User.")) << "a failed run has nothing to cancel";
}

// The window manager's close request ends the run and the process in every
// phase: while a file is still arriving, and after a failure.
TEST_F(DisplayTest, TitleBarCloseEndsTheRunWhileDownloadingAndAfterAFailure) {
  if (const auto reason = PublishingUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    const char* name;
    std::vector<std::string> files, absent;
    std::string wait;  // output that shows the phase
    bool cancelled;
    int x, y;
  };
  const std::vector<Case> cases = {
      {"downloading", {"a.bin", "b.bin"}, {}, " a.bin\n", true, kRight, kBottom},
      {"failed", {"missing.bin"}, {"missing.bin"}, " ^ FAILED: ", false, kLeft, kBottom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Publish(c.files, c.absent));
    if (c.cancelled) Hold("/files/b.bin");
    auto launcher = StartLauncher();
    ASSERT_TRUE(launcher->WaitForOutput(c.wait, 30s)) << launcher->Output();
    const std::string window = FindWindow(launcher->Pid(), c.x, c.y);
    ASSERT_FALSE(window.empty()) << "no window came up\n" << launcher->Output();
    ASSERT_TRUE(launcher->Running()) << launcher->Output();

    CloseFromTitleBar(window);
    const auto status = launcher->WaitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "the close request did not end the process\n" << launcher->Output();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(HasLine(launcher->Output(), "Cancelled by the User."), c.cancelled) << launcher->Output();
    EXPECT_FALSE(fs::exists(tmp_ / "dest/.lock"));
    fs::remove_all(tmp_ / "dest");
  }
}

// A worker waiting for good (a FIFO stands at a listed file's name, and the
// server never answers for the file) does not keep the process alive once
// the window is closed.
TEST_F(DisplayTest, StuckWorkerDoesNotKeepTheProcessAfterCancel) {
  if (const auto reason = PublishingUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_NO_FATAL_FAILURE(Publish({"a.bin"}));
  Hold("/files/a.bin");
  fs::create_directories(tmp_ / "dest");
  ASSERT_EQ(::mkfifo((tmp_ / "dest/a.bin").c_str(), 0600), 0);
  auto launcher = StartLauncher();
  ASSERT_TRUE(launcher->WaitForOutput("Destination: ", 30s)) << launcher->Output();
  const std::string window = FindWindow(launcher->Pid(), kRight, kTop);
  ASSERT_FALSE(window.empty()) << "no window came up\n" << launcher->Output();
  ClickButton(window);
  const auto status = launcher->WaitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "the process outlived its window\n" << launcher->Output();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(tmp_ / "dest/.lock"));
}

}  // namespace
