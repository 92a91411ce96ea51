// The launcher installed as a desktop user gets it: the link schemes and the
// package files are registered, and a link opened as a browser opens it
// starts the launcher, which starts the application.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Sha1.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = VORN_BINARY_DIR;

class InstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdg-mime", "/usr/bin/xdg-open", "/usr/bin/update-desktop-database"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    prefix = tmp / "prefix";
    auto install = RunProgram({"/usr/bin/cmake", "--install", kBuild, "--prefix", prefix});
    ASSERT_EQ(install.exitStatus, 0) << install.output << install.errors;
    auto update = RunProgram({"/usr/bin/update-desktop-database", prefix + "/share/applications"});
    ASSERT_EQ(update.exitStatus, 0) << update.errors;
    fs::create_directories(tmp / "home");
    // A desktop of its own: no other handler, no proxy, the installed programs first.
    env["HOME"] = tmp / "home";
    env["XDG_DATA_HOME"] = tmp / "home/.local/share";
    env["XDG_CONFIG_HOME"] = tmp / "home/.config";
    env["XDG_DATA_DIRS"] = prefix + "/share";
    env["PATH"] = prefix + "/bin:/usr/bin:/bin";
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                          "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env[v] = std::nullopt;
  }
  // Every program a test runs gets this environment and a 60-second limit; the install and the
  // database update in SetUp run with neither.
  TProgramOptions Options() const {
    TProgramOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  TempDir tmp;
  std::string prefix;
  std::map<std::string, std::optional<std::string>> env;
};

// Each installed file must exist under the prefix, and xdg-mime must name the installed entry as
// the default for both link schemes and the package type, with exactly its trailing newline.
TEST_F(InstallTest, InstalledFilesRegisterTheHandlers) {
  for (const char* f : {"/bin/VornLauncher", "/bin/VornLauncherNoGui", "/bin/vorn-publish",
                        "/share/applications/vorn-launcher.desktop", "/share/mime/packages/vorn-launcher.xml",
                        "/share/icons/hicolor/scalable/apps/vorn-launcher.svg"})
    EXPECT_TRUE(fs::exists(prefix + f)) << f;
  for (const char* scheme : {"x-scheme-handler/vorn-launcher", "x-scheme-handler/vorn-launcher-s",
                             "application/x-vorn-package"}) {
    auto r = RunProgram({"/usr/bin/xdg-mime", "query", "default", scheme}, Options());
    EXPECT_EQ(r.output, "vorn-launcher.desktop\n") << scheme << ": " << r.errors;
  }
}

TEST_F(InstallTest, LinkOpenedLikeABrowserStartsTheApplication) {
  // Without a display the test is skipped before anything is built or served.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the windowed launcher needs one";
  // A stand-in application that leaves a mark.
  const std::string files = tmp / "files", dest = tmp / "dest", marker = tmp / "started";
  fs::create_directories(files);
  // The script's only effect is the marker file, so the marker's existence later shows that the
  // launcher ran it.
  const std::string app = "#!/bin/sh\ntouch '" + marker + "'\n";
  std::ofstream(files + "/app.sh") << app;
  // The descriptor states the size and SHA-1 of exactly these script bytes, so the hash is taken
  // over the same string that was written.
  TSha1 sha;
  sha.Update(app);
  TTestHttpServer server;
  server.ServeDirectory(files);
  // The unsigned descriptor stays outside the served folder; the signed one is written into it as
  // "launch", which the server then offers at /launch.
  const std::string unsigned_ = tmp / "launch.xml", signed_ = files + "/launch";
  std::ofstream(unsigned_) << "<vorn-launch-descriptor app=\"stand-in\" base=\"" << server.Url("") << "\" destination=\""
                           << dest << "\"><file name=\"app.sh\" size=\"" << app.size() << "\" sha1=\""
                           << sha.FinalHex() << "\" chmod=\"+x\"/><launch path=\"/app.sh\"/></vorn-launch-descriptor>";
  auto sign = RunProgram({prefix + "/bin/vorn-publish", "sign", "--key", kBuild + "/dev-key/private.pem", unsigned_,
                          signed_});
  ASSERT_EQ(sign.exitStatus, 0) << sign.errors;

  // The link gives the test server's host, port and /launch path under the launcher's own scheme,
  // in the same form a page would give it.
  const std::string link = "vorn-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/launch";
  auto open = RunProgram({"/usr/bin/xdg-open", link}, Options());
  EXPECT_EQ(open.exitStatus, 0) << open.output << open.errors;
  // "Done." is looked for in xdg-open's output, since the launcher it starts writes to the same
  // output.
  EXPECT_NE(open.output.find("Done."), std::string::npos) << open.output << open.errors;
  // The marker proves that the application itself ran, not just the launcher.
  EXPECT_TRUE(fs::exists(marker)) << open.output;
}

}  // namespace
