// The deployment for many users, with Debian's nginx as it is installed:
// nginx serves the application's files and passes the descriptor path to
// two `vorn-publish serve` replicas written into its site by
// `vorn-publish nginx-conf`. One replica dies in the middle of a burst of
// descriptor requests; nginx asks the other, and every answer and every
// later launch is still good. The site refuses what `vorn-publish serve`
// refuses: symbolic links and files that are not regular.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptor/Descriptor.h"
#include "platform/HttpClient.h"
#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempDir.h"
#include "tests/support/XmlText.h"
#include "tools/publish/Publisher.h"

namespace fs = std::filesystem;
using namespace launchkit;

namespace {

const char* const kNginx = "/usr/sbin/nginx";

class NginxDeploymentTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string skip = HelloJarPath().empty() ? "no JDK or zip when the build was configured" : PublishingUnavailable();
    if (skip.empty() && ::access(kNginx, X_OK) != 0) skip = "nginx is not installed (scripts/deps installs it)";
    if (skip.empty() && (platform = LauncherPlatform()).empty()) skip = "the launcher did not tell its platform name";
    if (!skip.empty()) GTEST_SKIP() << skip;
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "nginx/logs");
    CopyFile(HelloJarPath(), site + "/lib/hello.jar");
    CopyFile(RuntimeZipPath(), site + "/jre.zip");
    // A proxy of the machine must not reroute loopback requests.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }

  // A replica on a port of its own; its "host:port".
  std::string StartReplica(std::unique_ptr<TBackgroundProgram>& replica) {
    replica = std::make_unique<TBackgroundProgram>(std::vector<std::string>{PublisherPath(), "serve", "--descriptor",
                                                                            descriptor, "--key", DevKeyPath(),
                                                                            "--threads", "1", tmp / "replica-files"},
                                                   LauncherOptions(tmp / "home"));
    if (!replica->WaitForOutput("serving http://127.0.0.1:", std::chrono::seconds(20))) return "";
    const std::string out = replica->Output();
    const size_t at = out.find("serving http://") + 15;
    return out.substr(at, out.find('/', at) - at);
  }

  // nginx in the foreground as this test's child, with its prefix, pid,
  // logs and temporary files in the test's directory. True once it serves
  // `folder` (the site unless told).
  bool StartNginx(const std::vector<std::string>& replicas, std::string folder = "") {
    if (folder.empty()) folder = site;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = FreeLoopbackPort();
      std::vector<std::string> args = {PublisherPath(), "nginx-conf", "--listen", "127.0.0.1:" + std::to_string(port),
                                       "-o", tmp / "nginx/site.conf"};
      for (const auto& r : replicas) args.insert(args.end(), {"--replica", r});
      args.push_back(folder);
      const TProgramResult conf = RunProgram(args);
      if (conf.exitStatus != 0) {
        ADD_FAILURE() << conf.errors;
        return false;
      }
      const std::string prefix = tmp / "nginx";
      // A root master would hand the work to a user who cannot read the
      // test's directory.
      std::string user;
      if (::geteuid() == 0) user = "user root root;\n";
      std::ofstream(prefix + "/nginx.conf") << user << "daemon off;\nworker_processes 2;\npid " << prefix
                                            << "/nginx.pid;\nerror_log " << prefix
                                            << "/logs/error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                                            << "  access_log " << prefix << "/logs/access.log;\n"
                                            << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path "
                                            << prefix << "/proxy;\n  fastcgi_temp_path " << prefix
                                            << "/fastcgi;\n  uwsgi_temp_path " << prefix
                                            << "/uwsgi;\n  scgi_temp_path " << prefix << "/scgi;\n  include "
                                            << prefix << "/site.conf;\n}\n";
      nginx = std::make_unique<TBackgroundProgram>(
          std::vector<std::string>{kNginx, "-c", prefix + "/nginx.conf", "-p", prefix + "/", "-e",
                                   prefix + "/logs/error.log"},
          LauncherOptions(tmp / "home"));
      for (int i = 0; i < 100 && nginx->Running(); ++i) {
        try {
          THttpClient http;
          if (http.Get(Url("lib/hello.jar")).size() == fs::file_size(site + "/lib/hello.jar")) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      nginx.reset();  // most likely the port was taken meanwhile
    }
    ADD_FAILURE() << "nginx did not start: " << ReadFile(tmp / "nginx/logs/error.log");
    return false;
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }

  TProgramResult Launch() {
    return RunProgram({LauncherNoGuiPath(), "vorn-launcher://127.0.0.1:" + std::to_string(port) + "/launch"},
                      LauncherOptions(tmp / "home"));
  }

  TempDir tmp;
  std::string site = tmp / "site", descriptor = tmp / "launch.xml", dest = tmp / "installed", platform;
  int port = 0;
  std::unique_ptr<TBackgroundProgram> nginx;
};

TEST_F(NginxDeploymentTest, LaunchesGoOnThroughNginxWhenAReplicaDiesMidBurst) {
  // The replicas sign and serve no files: nginx has them all.
  fs::create_directories(tmp / "replica-files");
  std::ofstream(descriptor) << "";  // written once nginx's port is known
  std::unique_ptr<TBackgroundProgram> first, second;
  const std::string a = StartReplica(first), b = StartReplica(second);
  ASSERT_FALSE(a.empty() || b.empty()) << first->Output() << second->Output();
  ASSERT_TRUE(StartNginx({a, b}));
  const TProgramResult described =
      RunProgram({PublisherPath(), "descriptor", "-o", descriptor, "--app", "hello", "--base", Url(""),
                  "--destination", dest, "--launch", "${javaExe}", "--arg", "-jar", "--arg",
                  "${baseDir}/lib/hello.jar", "--arg", dest + "/started.txt", "--unpack-jre", "jre.zip", platform, site});
  ASSERT_EQ(described.exitStatus, 0) << described.errors;

  const TProgramResult before = Launch();
  ASSERT_EQ(before.exitStatus, 0) << before.output;
  ASSERT_TRUE(fs::exists(dest + "/started.txt")) << before.output;

  // Four clients, each with nonces of its own; the first replica is killed
  // once a quarter of the answers are in.
  constexpr int kClients = 4, kEach = 15;
  std::atomic<int> answered{0};
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        char nonce[17];
        std::snprintf(nonce, sizeof nonce, "%08X%08X", 0xB0057000u + static_cast<unsigned>(c), static_cast<unsigned>(i));
        try {
          THttpClient http;
          http.AddHeader("Vorn-Nonce", nonce);
          const std::string answer = http.Get(Url("launch"));
          const std::string echoed = AttributeOf(answer, "vorn-launch-descriptor", "nonce");
          if (echoed != nonce)
            failures[c].push_back(std::string(nonce) + ": nonce " + echoed);
          else if (!VerifySignature(DescriptorDigestHex(answer), AttributeOf(answer, "signature", "value")))
            failures[c].push_back(std::string(nonce) + ": the signature does not verify");
        } catch (const std::exception& e) {
          failures[c].push_back(std::string(nonce) + ": " + e.what());
        }
        ++answered;
      }
    });
  for (int i = 0; i < 3000 && answered < kClients * kEach / 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  first->Kill();
  const int atKill = answered;
  for (auto& t : clients) t.join();
  bool failed = false;
  for (const auto& list : failures)
    for (const auto& f : list) {
      ADD_FAILURE() << f;
      failed = true;
    }
  if (failed) ADD_FAILURE() << "nginx's error log:\n" << ReadFile(tmp / "nginx/logs/error.log");
  EXPECT_LT(atKill, kClients * kEach) << "the replica died after the burst";

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("launch " + std::to_string(run + 1) + " after the kill");
    fs::remove(dest + "/started.txt");
    const TProgramResult after = Launch();
    EXPECT_EQ(after.exitStatus, 0) << after.output;
    EXPECT_TRUE(fs::exists(dest + "/started.txt")) << after.output;
  }
  // nginx did meet the dead replica, and the survivor answered instead.
  const std::string errors = ReadFile(tmp / "nginx/logs/error.log");
  EXPECT_NE(errors.find("upstream server temporarily disabled"), std::string::npos) << errors;
  EXPECT_NE(second->Output().find("\"GET /launch HTTP/1.0\" 200 "), std::string::npos) << second->Output();
}

TEST_F(NginxDeploymentTest, ServesOnlyRegularFilesAndFollowsNoLinkBelowTheFolder) {
  // The folder is reached through a link of its own, which must not count.
  std::ofstream(site + "/notes.txt") << "inside";
  fs::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside/secret.txt") << "outside";
  fs::create_symlink(tmp / "outside/secret.txt", site + "/leak.txt");
  fs::create_symlink("../../outside", site + "/lib/away");
  fs::create_symlink("notes.txt", site + "/alias.txt");
  ASSERT_EQ(::mkfifo((site + "/pipe").c_str(), 0644), 0);
  fs::create_symlink(site, tmp / "site-link");
  // Nothing asks for the descriptor: no replica needs to run.
  ASSERT_TRUE(StartNginx({"127.0.0.1:9"}, tmp / "site-link"));

  struct TCase {
    const char* path;
    const char* body;  // nullptr: must be refused
  } const cases[] = {
      {"notes.txt", "inside"},
      {"leak.txt", nullptr},            // a link to a file outside
      {"lib/away/secret.txt", nullptr},  // a link to a folder outside
      {"alias.txt", nullptr},           // links inside are refused as well
      {"pipe", nullptr},                // opening a FIFO must not wait for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    THttpClient http;
    http.SetConnectTimeout(std::chrono::seconds(5));
    http.SetStallTimeout(std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    long status = 200;
    std::string body;
    try {
      body = http.Get(Url(c.path));
    } catch (const EHTTPStatus& e) {
      status = e.Status;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (c.body)
      EXPECT_EQ(status == 200 ? body : "status " + std::to_string(status), c.body);
    else
      EXPECT_TRUE(status == 403 || status == 404) << "status " << status << ": " << body;
  }
}

}  // namespace
