// A user without root: the project installed with cmake into ~/.local of a
// private home, registered there with vorn-launcher-register-user, and then
// used as such a user uses it: the Launch button of a publisher's page,
// clicked in Chromium, starts the installed launcher through the desktop's
// scheme handler, and the application runs. Screenshots of the page and of
// the launcher's window are left in <build>/test-artefacts/.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/Xdotool.h"

namespace fs = std::filesystem;
using namespace launchkit;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = VORN_BINARY_DIR;

// The Launch button's colour, plain and under the pointer.
const char* const kButtonColours[] = {"#1A5FB4", "#15498A"};

class UserDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"xdg-mime", "xdg-open", "update-desktop-database", "update-mime-database"})
      if (FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    home = tmp / "home";
    prefix = home + "/.local";
    fs::create_directories(home + "/tmp");
    fs::create_directories(tmp / "runtime");
    fs::permissions(tmp / "runtime", fs::perms::owner_all);
    // A desktop of its own: the user's data below ~/.local/share (the
    // default, so XDG_DATA_HOME is left unset), no desktop environment, so
    // that xdg-open falls back to the handlers registered with xdg-mime, and
    // no proxy or CA setting of the machine.
    env["HOME"] = home;
    env["TEMP"] = home + "/tmp";
    env["XDG_CONFIG_HOME"] = home + "/.config";
    env["XDG_CACHE_HOME"] = home + "/.cache";
    env["XDG_RUNTIME_DIR"] = tmp / "runtime";
    env["XDG_DATA_DIRS"] = "/usr/share";
    env["XDG_CONFIG_DIRS"] = "/etc/xdg";
    env["PATH"] = "/usr/bin:/bin";
    for (const char* v : {"XDG_DATA_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "BROWSER", "DBUS_SESSION_BUS_ADDRESS",
                          "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
      env[v] = std::nullopt;

    auto install = RunProgram({"/usr/bin/cmake", "--install", kBuild, "--prefix", prefix}, Options(120s));
    ASSERT_EQ(install.exitStatus, 0) << install.output << install.errors;
    auto registration = RunProgram({prefix + "/bin/vorn-launcher-register-user"}, Options());
    ASSERT_EQ(registration.exitStatus, 0) << registration.output << registration.errors;
  }

  TProgramOptions Options(std::chrono::milliseconds timeout = 30s) const {
    TProgramOptions o;
    o.env = env;
    o.timeout = timeout;
    return o;
  }

  TempDir tmp;
  std::string home, prefix;
  std::map<std::string, std::optional<std::string>> env;
};

TEST_F(UserDesktopTest, RegistrationMakesTheInstalledEntryTheUsersHandler) {
  const std::string data = home + "/.local/share";
  for (const char* type :
       {"x-scheme-handler/vorn-launcher", "x-scheme-handler/vorn-launcher-s", "application/x-vorn-package"}) {
    auto r = RunProgram({"/usr/bin/xdg-mime", "query", "default", type}, Options());
    EXPECT_EQ(r.output, "vorn-launcher.desktop\n") << type << ": " << r.errors;
  }
  // Started by its full path: ~/.local/bin is often not on a browser's PATH.
  const std::string entry = ReadFile(data + "/applications/vorn-launcher.desktop");
  EXPECT_TRUE(HasLine(entry, "Exec=" + prefix + "/bin/VornLauncher %u")) << entry;
  EXPECT_NE(ReadFile(data + "/applications/mimeinfo.cache").find("x-scheme-handler/vorn-launcher-s="),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data + "/mime/application/x-vorn-package.xml"));

  // Again: the same entry, nothing doubled, nothing left over.
  auto again = RunProgram({prefix + "/bin/vorn-launcher-register-user"}, Options());
  EXPECT_EQ(again.exitStatus, 0) << again.errors;
  EXPECT_EQ(ReadFile(data + "/applications/vorn-launcher.desktop"), entry);
  for (const auto& e : fs::directory_iterator(data + "/applications"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Chromium on the test command's display, with a profile of its own.
class BrowserLaunchTest : public UserDesktopTest {
protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "DISPLAY is not set";
    for (const char* tool : {"chromium", "xdotool", "import", "convert", "openssl"})
      if (FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    if (HelloJarPath().empty()) GTEST_SKIP() << "no JDK or zip when the build was configured";
    std::string skip = PublishingUnavailable();
    if (skip.empty() && (platform = LauncherPlatform()).empty()) skip = "the launcher did not tell its platform name";
    if (!skip.empty()) GTEST_SKIP() << skip;
    UserDesktopTest::SetUp();
    if (HasFatalFailure()) return;
    CopyFile(HelloJarPath(), site + "/lib/hello.jar");
    CopyFile(RuntimeZipPath(), site + "/jre.zip");
  }

  // Every browser process goes, each by its id, and whatever still runs of
  // this installation with them.
  void TearDown() override {
    if (browser) browser->Kill();
    std::vector<pid_t> left;
    for (int i = 0; i < 50; ++i) {
      left = ProcessesWith("--user-data-dir=" + profile);
      const auto launchers = ProcessesWith(prefix + "/bin/");
      left.insert(left.end(), launchers.begin(), launchers.end());
      if (left.empty()) break;
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the browser or the launcher did not end";
  }

  // Every process whose command line holds `text`.
  static std::vector<pid_t> ProcessesWith(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile(e.path() / "cmdline");
      for (char& c : cmdline)
        if (c == '\0') c = ' ';
      if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }

  // The first visible window of process `pid`, waiting up to `limit`.
  std::string WindowOf(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Xdo({"search", "--onlyvisible", "--pid", std::to_string(pid)});
      if (!r.output.empty()) return r.output.substr(0, r.output.find('\n'));
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  // Saves the window as <build>/test-artefacts/<name>.png; its path, or
  // empty when the window could not be taken.
  std::string Screenshot(const std::string& window, const std::string& name) {
    fs::create_directories(ArtefactsDir());
    const std::string file = ArtefactsDir() + "/" + name + ".png";
    fs::remove(file);
    TProgramOptions o;
    o.timeout = 20s;
    auto r = RunProgram({FindOnPath("import"), "-window", window, file}, o);
    if (r.exitStatus != 0 || ReadFile(file).substr(0, 8) != std::string("\x89PNG\r\n\x1a\n", 8)) return {};
    return file;
  }

  // The rows of column `x` of `png` that show the button's colour: the
  // first and the last, or {-1, -1}.
  std::pair<int, int> ButtonRows(const std::string& png, int x, int height) {
    auto r = RunProgram({FindOnPath("convert"), png, "-crop",
                         "1x" + std::to_string(height) + "+" + std::to_string(x) + "+0", "+repage", "txt:-"});
    int first = -1, last = -1;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      int column = 0, row = 0;
      if (std::sscanf(line.c_str(), "%d,%d:", &column, &row) != 2) continue;
      for (const char* colour : kButtonColours)
        if (line.find(colour) != std::string::npos) {
          if (first < 0) first = row;
          last = row;
        }
    }
    return {first, last};
  }

  // A running VornLauncher of this installation, or 0.
  pid_t InstalledLauncher() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(e.path() / "exe", error) == fs::path(prefix + "/bin/VornLauncher"))
        return std::stoi(e.path().filename());
    }
    return 0;
  }

  // The whole road for one scheme: publish, open the page, click Launch,
  // watch the launcher's window and the application.
  void ClickLaunch(bool https) {
    const std::string scheme = https ? "https" : "http", certs = tmp / "certs";
    std::vector<std::string> serve = {prefix + "/bin/vorn-publish", "serve", "--descriptor", descriptor, "--key",
                                      DevKeyPath()};
    if (https) {
      ASSERT_EQ(MakeTestCertificates(certs), "");
      serve.insert(serve.end(), {"--cert", certs + "/server.pem", "--cert-key", certs + "/server-key.pem"});
      // The launcher learns of the CA from the user's setting, which it
      // inherits from the browser through xdg-open.
      env["SSL_CERT_FILE"] = certs + "/ca.pem";
    }
    serve.push_back(site);
    std::ofstream(descriptor) << "";
    TBackgroundProgram server(serve, Options());
    ASSERT_TRUE(server.WaitForOutput("descriptor at ", 20s)) << server.Output();
    const std::string out = server.Output();
    const size_t at = out.find("serving " + scheme + "://");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t hostAt = at + 8 + scheme.size() + 3;
    const std::string hostPort = out.substr(hostAt, out.find('/', hostAt) - hostAt);
    const std::string origin = scheme + "://" + hostPort, dest = tmp / ("dest-" + scheme);
    auto describe = RunProgram({prefix + "/bin/vorn-publish", "descriptor", "-o", descriptor, "--app",
                                "Hello over " + scheme, "--base", origin, "--destination", dest, "--launch",
                                "${javaExe}", "--arg", "-jar", "--arg", "${baseDir}/lib/hello.jar", "--arg",
                                dest + "/started.txt", "--unpack-jre", "jre.zip", platform, site});
    ASSERT_EQ(describe.exitStatus, 0) << describe.errors;

    // Links of both schemes from this page open without asking.
    profile = tmp / ("profile-" + scheme);
    fs::create_directories(profile + "/Default");
    std::ofstream(profile + "/Default/Preferences")
        << "{\"protocol_handler\":{\"allowed_origin_protocol_pairs\":{\"" << origin
        << "\":{\"vorn-launcher\":true,\"vorn-launcher-s\":true}}}}";
    std::vector<std::string> argv = {
        "/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--user-data-dir=" + profile,
        "--test-type",  // no warning bar about --no-sandbox over the page
        "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--password-store=basic",
        // Anything but loopback goes to a closed port: the test reaches no
        // other host, whatever the browser tries on its own.
        "--proxy-server=http://127.0.0.1:9", "--window-position=0,0", "--window-size=640,420", "--app=" + origin + "/"};
    if (https) {
      // The browser keeps its own trust store; it trusts this one server key.
      auto pin = RunProgram({"/bin/sh", "-c",
                             "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
                             "openssl dgst -sha256 -binary | base64",
                             "sh", certs + "/server.pem"});
      ASSERT_EQ(pin.exitStatus, 0) << pin.errors;
      argv.insert(argv.end() - 1, "--ignore-certificate-errors-spki-list=" + pin.output.substr(0, pin.output.find('\n')));
    }
    browser = std::make_unique<TBackgroundProgram>(argv, Options());
    ASSERT_TRUE(server.WaitForOutput("\"GET / HTTP/1.1\" 200", 60s)) << "the browser did not ask for the page\n"
                                                        << server.Output() << browser->Output();
    const std::string window = WindowOf(browser->Pid(), 30s);
    ASSERT_FALSE(window.empty()) << "no browser window\n" << browser->Output();

    // Waits until the page shows its button, and finds it.
    std::string page;
    std::pair<int, int> rows{-1, -1};
    int width = 0;
    for (int i = 0; i < 60 && rows.first < 0; ++i) {
      std::this_thread::sleep_for(250ms);
      int height = 0;
      std::tie(width, height) = WindowSize(window);
      page = Screenshot(window, "browser-page-" + scheme);
      if (!page.empty() && width > 0) rows = ButtonRows(page, width / 2, height);
    }
    ASSERT_FALSE(page.empty()) << "no screenshot of the page";
    ASSERT_GE(rows.first, 0) << "no Launch button on the page: see " << page;

    // A real click: the browser opens such links only on a user's gesture.
    Xdo({"windowactivate", "--sync", window});
    auto click = Xdo({"mousemove", "--window", window, std::to_string(width / 2),
                      std::to_string((rows.first + rows.second) / 2), "click", "1"});
    ASSERT_EQ(click.exitStatus, 0) << click.errors;

    pid_t launcher = 0;
    for (int i = 0; i < 300 && !launcher; ++i) {
      launcher = InstalledLauncher();
      if (!launcher) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(launcher, 0) << "the click started no launcher\n" << browser->Output() << server.Output();
    const std::string launcherWindow = WindowOf(launcher, 30s);
    ASSERT_FALSE(launcherWindow.empty()) << "the launcher's window never showed\n" << browser->Output();
    EXPECT_FALSE(Screenshot(launcherWindow, "browser-launcher-" + scheme).empty())
        << "the launcher's window could not be taken";

    // The launcher's output reaches the browser's: it was started from there.
    EXPECT_TRUE(browser->WaitForOutput("Hello from a Vorn-launched application!", 90s)) << browser->Output();
    EXPECT_TRUE(browser->WaitForOutput("\nDone.", 30s)) << browser->Output();
    for (int i = 0; i < 300 && fs::exists("/proc/" + std::to_string(launcher)); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(launcher))) << "the launcher's window did not close";
    EXPECT_NE(ReadFile(dest + "/started.txt").find("ran on " + dest), std::string::npos);
    const std::string log = server.Output();
    EXPECT_NE(log.find("\"GET /launch HTTP/1.1\" 200"), std::string::npos) << log;
  }

  std::string platform, site = tmp / "site", descriptor = tmp / "launch.xml", profile = tmp / "profile";
  std::unique_ptr<TBackgroundProgram> browser;
};

TEST_F(BrowserLaunchTest, ClickOnThePageOverHttpRunsTheApplication) { ClickLaunch(false); }

TEST_F(BrowserLaunchTest, ClickOnThePageOverHttpsRunsTheApplication) { ClickLaunch(true); }

}  // namespace
