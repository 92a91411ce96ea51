// Both launchers fetch, verify and start a real Java application: from a web
// location served on 127.0.0.1 and from a package, on a runtime that they
// unpack themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Sha1.h"
#include "tests/e2e/LaunchKit.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace fs = std::filesystem;
using namespace launchkit;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class E2ETest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    skip_.clear();
    if (HelloJarPath().empty())
      skip_ = "javac, jar, jlink or zip was not found when the build was configured";
    else if (!fs::exists(HelloJarPath()) || !fs::exists(RuntimeZipPath()))
      skip_ = "the test application or its runtime was not built";
    else
      skip_ = PublishingUnavailable();
    if (!skip_.empty()) return;
    platform_ = LauncherPlatform();
    if (platform_.empty()) skip_ = "the launcher did not tell its platform name";
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    home_ = tmp_ / "home";
    dest_ = tmp_ / "dest";
    web_ = tmp_ / "web";
    marker_ = tmp_ / "marker.txt";
    fs::create_directories(home_);
    fs::create_directories(web_);
    server_.ServeDirectory(web_);
    CopyFile(HelloJarPath(), web_ + "/files/lib/hello.jar");
    CopyFile(RuntimeZipPath(), web_ + "/files/jre.zip");
  }

  // The hello application with its runtime archive, as listed for this
  // launcher's platform.
  TLaunchSpec HelloSpec(const std::string& rootAttributes = {}) const {
    TLaunchSpec spec;
    spec.Base = server_.Url("/files");
    spec.Destination = dest_;
    spec.RootAttributes = rootAttributes;
    spec.Files = {{"lib/hello.jar", HelloJarPath(), ""},
                  {"jre.zip", RuntimeZipPath(), "unpackJreIf=\"" + platform_ + "\""}};
    spec.Args = {"-jar", "${baseDir}/lib/hello.jar"};
    return spec;
  }

  // Serves the signed descriptor at /launch.xml.
  void Publish(const TLaunchSpec& spec, const std::string& key = DevKeyPath()) {
    const std::string complaint = SignDescriptor(DescriptorText(spec), web_ + "/launch.xml", key);
    ASSERT_EQ(complaint, "");
  }

  // The launcher with the source; the marker's path is passed on to the
  // application after the descriptor's arguments.
  TProgramResult Run(const std::string& program, const std::string& source) {
    fs::remove(marker_);
    auto result = RunProgram({program, source, marker_}, LauncherOptions(home_));
    EXPECT_FALSE(result.timedOut) << result.output;
    return result;
  }
  TProgramResult RunHeadlessFromWeb() { return Run(LauncherNoGuiPath(), server_.Url("/launch.xml")); }

  // The application ran, on the runtime unpacked into the destination. A
  // windowed launcher may end before the application does: wait a little.
  ::testing::AssertionResult AppRan() const {
    for (int i = 0; i < 200 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(marker_)) return ::testing::AssertionFailure() << "the application wrote no marker";
    const std::string text = ReadFile(marker_);
    if (!Contains(text, "ran on " + dest_ + "/runtime"))
      return ::testing::AssertionFailure() << "the application ran elsewhere: " << text;
    return ::testing::AssertionSuccess();
  }

  // Targets requested since the `from`-th request.
  std::vector<std::string> TargetsSince(size_t from) const {
    std::vector<std::string> targets;
    const auto requests = server_.Requests();
    for (size_t i = from; i < requests.size(); ++i) targets.push_back(requests[i].Target);
    return targets;
  }

  static std::string skip_;
  static std::string platform_;

  TempDir tmp_;
  TTestHttpServer server_;
  std::string home_, dest_, web_, marker_;
};

std::string E2ETest::skip_;
std::string E2ETest::platform_;

TEST_F(E2ETest, HeadlessWebLaunchFetchesUnpacksAndRunsTheApp) {
  Publish(HelloSpec());
  auto r = RunHeadlessFromWeb();
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Done.")) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Hello from a Vorn-launched application!")) << r.output;
  EXPECT_TRUE(AppRan());
  // The headless build never releases its form, so the lock file stays.
  EXPECT_TRUE(fs::exists(dest_ + "/.lock"));
  EXPECT_EQ(::access((dest_ + "/runtime/bin/java").c_str(), X_OK), 0) << "the runtime was not unpacked executable";
  EXPECT_EQ(FileSha1Hex(dest_ + "/lib/hello.jar"), FileSha1Hex(HelloJarPath()));
  // Each listed file is fetched once after the descriptor, by parallel
  // downloaders: in any order.
  auto targets = TargetsSince(0);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), "/launch.xml");
  std::sort(targets.begin() + 1, targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/launch.xml", "/files/jre.zip", "/files/lib/hello.jar"}));
}

TEST_F(E2ETest, SecondRunKeepsEveryFileAndFetchesOnlyTheDescriptor) {
  Publish(HelloSpec());
  auto first = RunHeadlessFromWeb();
  ASSERT_EQ(first.exitStatus, 0) << first.output;
  const size_t before = server_.RequestCount();

  auto second = RunHeadlessFromWeb();
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  for (const char* name : {"lib/hello.jar", "jre.zip"})
    EXPECT_TRUE(Contains(second.output, std::string(" ") + name + " Hash Matched. Skip.\n"))
        << name << "\n" << second.output;
  EXPECT_EQ(TargetsSince(before), std::vector<std::string>{"/launch.xml"});
  EXPECT_TRUE(AppRan());
}

TEST_F(E2ETest, DamagedJarOfTheSameSizeIsFetchedAgain) {
  Publish(HelloSpec());
  auto first = RunHeadlessFromWeb();
  ASSERT_EQ(first.exitStatus, 0) << first.output;
  const std::string jar = dest_ + "/lib/hello.jar";
  {
    std::fstream file(jar, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(jar) / 2);
    file.seekg(middle);
    const char byte = static_cast<char>(file.get());
    file.seekp(middle);
    file.put(static_cast<char>(byte ^ 0x5A));
  }
  ASSERT_NE(FileSha1Hex(jar), FileSha1Hex(HelloJarPath()));
  const size_t before = server_.RequestCount();

  auto second = RunHeadlessFromWeb();
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  EXPECT_TRUE(Contains(second.output, " lib/hello.jar WARNING: Hash does not match. Re-downloading.\n"))
      << second.output;
  EXPECT_TRUE(Contains(second.output, " jre.zip Hash Matched. Skip.\n")) << second.output;
  EXPECT_EQ(TargetsSince(before), (std::vector<std::string>{"/launch.xml", "/files/lib/hello.jar"}));
  EXPECT_EQ(FileSha1Hex(jar), FileSha1Hex(HelloJarPath()));
  EXPECT_TRUE(AppRan());
}

TEST_F(E2ETest, OptimisticRunStartsTheAppWhileFilesAreVerified) {
  // The first run puts every file in place and unpacks the runtime.
  Publish(HelloSpec());
  auto first = RunHeadlessFromWeb();
  ASSERT_EQ(first.exitStatus, 0) << first.output;
  Publish(HelloSpec("optimistic=\"true\""));
  const size_t before = server_.RequestCount();

  auto r = RunHeadlessFromWeb();
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_TRUE(HasLine(r.output, "All files found and sizes verified. Run optimistically.")) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Done.")) << r.output;
  EXPECT_TRUE(AppRan());
  EXPECT_EQ(TargetsSince(before), std::vector<std::string>{"/launch.xml"});
}

TEST_F(E2ETest, HeadlessPackageLaunchTakesEveryFileFromThePackage) {
  // The base points at the server, which has none of the files: they must
  // come out of the package.
  fs::remove_all(web_ + "/files");
  TLaunchSpec spec = HelloSpec();
  const std::string descriptor = tmp_ / "descriptor.xml";
  ASSERT_EQ(SignDescriptor(DescriptorText(spec), descriptor), "");
  const std::string package = tmp_ / "hello.vorn-package";
  ASSERT_EQ(MakePackage(descriptor, spec.Files, package), "");

  auto r = Run(LauncherNoGuiPath(), package);
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Launching package: ")) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Done.")) << r.output;
  EXPECT_TRUE(AppRan());
  EXPECT_EQ(::access((dest_ + "/runtime/bin/java").c_str(), X_OK), 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(E2ETest, HeadlessFailuresEndWithStatusOneAndLeaveNoLock) {
  TempDir otherKey;
  auto keygen = RunProgram({PublisherPath(), "keygen", otherKey.Path()});
  ASSERT_EQ(keygen.exitStatus, 0) << keygen.errors;

  struct TCase {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> arguments;  // after the program; empty: the web source
    const char* expected;                // a part of the output
  };
  const std::vector<TCase> cases = {
      {"a listed file is missing on the server",
       [&] {
         Publish(HelloSpec());
         fs::remove(web_ + "/files/lib/hello.jar");
       },
       {},
       " ^ FAILED: "},
      {"the descriptor is signed by another key", [&] { Publish(HelloSpec(), otherKey / "private.pem"); }, {},
       "\nThe Vorn digital signature does not match.\n"},
      {"help is asked for", [] {}, {"--help"}, "usage: VornLauncherNoGui <package> [arguments...]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest_);
    c.arrange();
    auto r = c.arguments.empty() ? RunHeadlessFromWeb() : [&] {
      std::vector<std::string> argv = {LauncherNoGuiPath()};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      return RunProgram(argv, LauncherOptions(home_));
    }();
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, c.expected)) << r.output;
    EXPECT_FALSE(HasLine(r.output, "Done.")) << r.output;
    EXPECT_FALSE(fs::exists(dest_ + "/.lock"));
    EXPECT_FALSE(fs::exists(marker_));
  }
}

TEST_F(E2ETest, WindowedWebLaunchRunsTheAppAndClosesByItself) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "DISPLAY is not set";
  Publish(HelloSpec());
  // Nobody touches the window: the run must end on its own.
  auto r = Run(LauncherPath(), server_.Url("/launch.xml"));
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_TRUE(HasLine(r.output, "Done.")) << r.output;
  EXPECT_FALSE(Contains(r.output, "Cancelled by the User.")) << r.output;
  EXPECT_TRUE(AppRan());
  // Unlike the headless build, the closing window releases the lock file.
  EXPECT_FALSE(fs::exists(dest_ + "/.lock"));
}

// A headless run that fails while another file is still arriving stops that
// download and waits for it before it exits: no temporary file is left but
// the resumable partial body with its record, and failing again and again
// leaves nothing piling up.
TEST(HeadlessCleanupTest, FailureWhileAnotherFileArrivesLeavesNoTemporaryFiles) {
  if (const auto reason = PublishingUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  TempDir tmp;
  TTestHttpServer server;
  const int64_t size = 8 << 20;
  std::string content(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) content[static_cast<size_t>(i)] = TestPatternByte(i);
  std::ofstream(tmp / "big.bin", std::ios::binary) << content;
  std::ofstream(tmp / "missing.bin") << "never served";
  // The big file arrives in 64 KiB steps, 100 ms apart: it is in flight when
  // the other file's 404 fails the run.
  server.Route("/files/big.bin", TTestHttpResponse::Pattern(size, std::chrono::milliseconds(100)));
  server.Route("/files/missing.bin", [&server](const TTestHttpRequest&) {
    // Answered once the big file has begun to arrive.
    server.WaitForRequest("/files/big.bin", std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return TTestHttpResponse::WithStatus(404, "no");
  });
  TLaunchSpec spec;
  spec.Base = server.Url("/files");
  spec.Destination = tmp / "dest";
  spec.LaunchPath = "/no-such-program";
  spec.Files = {{"big.bin", tmp / "big.bin", ""}, {"missing.bin", tmp / "missing.bin", ""}};
  ASSERT_EQ(SignDescriptor(DescriptorText(spec), tmp / "launch.xml"), "");
  server.Route("/launch.xml", TTestHttpResponse::Ok(ReadFile(tmp / "launch.xml")));
  fs::create_directories(tmp / "home");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const auto r = RunProgram({LauncherNoGuiPath(), server.Url("/launch.xml")}, LauncherOptions(tmp / "home"));
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_TRUE(Contains(r.output, "missing.bin\r\n ^ FAILED: ")) << r.output;
    // The big file's partial body stays, with its record, for the next run
    // to resume; nothing else does, and the next run reuses the same pair.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "dest")) left.insert(e.path().filename().string());
    for (const std::string& name : left) {
      const size_t dot = name.rfind('.');
      const std::string stem = name.substr(0, dot), kind = dot == std::string::npos ? "" : name.substr(dot);
      const bool paired = (kind == ".part" && left.count(stem + ".rec")) || (kind == ".rec" && left.count(stem + ".part"));
      EXPECT_TRUE(paired) << "left behind: " << name;
    }
    EXPECT_LE(left.size(), 2u);
  }
}

}  // namespace
