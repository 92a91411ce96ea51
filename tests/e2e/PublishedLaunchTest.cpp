// From a publisher's folder to a running application with nothing but the
// project's own tools: vorn-publish describes, serves and packs the folder,
// and the headless launcher starts the application from the link and from
// the package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace launchkit;

namespace {

class PublishedLaunchTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string skip = HelloJarPath().empty() ? "no JDK or zip when the build was configured" : PublishingUnavailable();
    if (skip.empty() && (platform = LauncherPlatform()).empty()) skip = "the launcher did not tell its platform name";
    if (!skip.empty()) GTEST_SKIP() << skip;
    fs::create_directories(tmp / "home");
    CopyFile(HelloJarPath(), site + "/lib/hello.jar");
    CopyFile(RuntimeZipPath(), site + "/jre.zip");
    fs::create_directories(site + "/data");
    std::ofstream(site + "/data/note.txt") << "first edition\n";
  }

  // `vorn-publish descriptor` for this folder, installing into `dest`.
  void Describe(const std::string& out, const std::string& base, const std::string& dest) {
    auto r = RunProgram({PublisherPath(), "descriptor", "-o", out, "--app", "hello", "--base", base, "--destination",
                         dest, "--launch", "${javaExe}", "--arg", "-jar", "--arg", "${baseDir}/lib/hello.jar", "--arg",
                         dest + "/started.txt", "--unpack-jre", "jre.zip", platform, site});
    ASSERT_EQ(r.exitStatus, 0) << r.errors;
  }
  TProgramResult Launch(const std::string& source) {
    return RunProgram({LauncherNoGuiPath(), source}, LauncherOptions(tmp / "home"));
  }

  TempDir tmp;
  std::string site = tmp / "site", platform;
};

TEST_F(PublishedLaunchTest, ServedAndPackedApplicationsRunAndAChangedFileIsFetchedAgain) {
  const std::string descriptor = tmp / "launch.xml", dest = tmp / "from-web";
  std::ofstream(descriptor) << "";  // written once the server's port is known
  TProgramOptions quiet = LauncherOptions(tmp / "home");
  TBackgroundProgram server({PublisherPath(), "serve", "--descriptor", descriptor, "--key", DevKeyPath(), site}, quiet);
  ASSERT_TRUE(server.WaitForOutput("serving http://127.0.0.1:", std::chrono::seconds(20))) << server.Output();
  const std::string out = server.Output();
  const size_t at = out.find("serving http://") + 15;
  std::string hostPort = out.substr(at, out.find_first_of("/ \n", at) - at);
  Describe(descriptor, "http://" + hostPort, dest);

  const std::string link = "vorn-launcher://" + hostPort + "/launch";
  auto first = Launch(link);
  EXPECT_EQ(first.exitStatus, 0) << first.output;
  EXPECT_TRUE(fs::exists(dest + "/started.txt")) << first.output;
  EXPECT_EQ(ReadFile(dest + "/data/note.txt"), "first edition\n");

  // The publisher changes a file and describes the folder again.
  std::ofstream(site + "/data/note.txt") << "second edition\n";
  Describe(descriptor, "http://" + hostPort, dest);
  auto second = Launch(link);
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  EXPECT_NE(second.output.find(" data/note.txt WARNING: Hash does not match. Re-downloading."), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find(" lib/hello.jar Hash Matched. Skip."), std::string::npos) << second.output;
  EXPECT_EQ(ReadFile(dest + "/data/note.txt"), "second edition\n");

  // The same folder as a package, installed elsewhere.
  const std::string packed = tmp / "packed.xml", package = tmp / "hello.vorn-package", other = tmp / "from-package";
  Describe(packed, "http://unused.invalid", other);
  auto pack = RunProgram({PublisherPath(), "package", "--key", DevKeyPath(), "-o", package, packed, site});
  ASSERT_EQ(pack.exitStatus, 0) << pack.errors;
  auto fromPackage = Launch(package);
  EXPECT_EQ(fromPackage.exitStatus, 0) << fromPackage.output;
  EXPECT_TRUE(fs::exists(other + "/started.txt")) << fromPackage.output;
  EXPECT_EQ(ReadFile(other + "/data/note.txt"), "second edition\n");
}

}  // namespace
