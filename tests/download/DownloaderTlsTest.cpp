// Over HTTPS every full handshake costs round trips and a private-key
// operation: the downloaders resume the TLS session that an earlier fetch
// of the run (the descriptor's) set up. Served by Debian's nginx, whose log
// says for each connection whether its session was resumed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Logger.h"
#include "descriptor/Descriptor.h"
#include "download/Downloader.h"
#include "package/Package.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "tests/support/AppFixture.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/Files.h"
#include "tests/support/FreePort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kNginx = "/usr/sbin/nginx";

std::string Sha1Of(const std::string& content) {
  TSha1 sha;
  sha.Update(content.data(), content.size());
  return sha.FinalHex();
}

bool RunTool(const std::vector<std::string>& argv) {
  const TProgramResult result = RunProgram(argv);
  EXPECT_EQ(result.exitStatus, 0) << argv[0] << " " << argv[1] << ": " << result.errors;
  return result.exitStatus == 0;
}

class DownloaderTlsTest : public AppFixture {
protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/deps installs it)";
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    AppFixture::SetUp();
    ASSERT_TRUE(MakeCertificate());
    // The clients trust the test's CA as a user's curl would.
    ::setenv("CURL_CA_BUNDLE", (tmp / "ca.pem").c_str(), 1);
    ASSERT_TRUE(StartNginx());
  }
  void TearDown() override {
    nginx.reset();
    ::unsetenv("CURL_CA_BUNDLE");
    AppFixture::TearDown();
  }

  bool MakeCertificate() {
    const std::string dir = tmp.Path();
    std::ofstream(dir + "/ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    return RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Vorn test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"}) &&
           RunTool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                dir + "/server.key", "-out", dir + "/server.csr"}) &&
           RunTool({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext", "-out",
                dir + "/server.pem"});
  }

  // nginx in the foreground as this test's child; each request is logged
  // with its connection's number and "r" when its TLS session was resumed.
  bool StartNginx() {
    const std::string prefix = tmp / "nginx";
    fs::create_directories(prefix + "/logs");
    fs::create_directories(tmp / "www/app");
    std::ofstream(tmp / "www/ping") << "ok";
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = FreeLoopbackPort();
      // A root master would hand the work to a user who cannot read the
      // test's directory.
      const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
      std::ofstream(prefix + "/nginx.conf")
          << user << "daemon off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
          << "/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n"
          << "  log_format handshakes '$connection $ssl_session_reused $uri';\n"
          << "  access_log " << prefix << "/logs/access.log handshakes;\n"
          << "  keepalive_requests 100000;\n"
          << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix
          << "/proxy;\n  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix
          << "/uwsgi;\n  scgi_temp_path " << prefix << "/scgi;\n"
          // As a public server is set up: TLS 1.3, and a session cache for
          // the TLS 1.2 clients that send no tickets.
          << "  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_session_cache shared:vorn:1m;\n"
          << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate " << tmp / "server.pem"
          << ";\n    ssl_certificate_key " << tmp / "server.key" << ";\n    root " << tmp / "www" << ";\n  }\n}\n";
      nginx = std::make_unique<TBackgroundProgram>(std::vector<std::string>{
          kNginx, "-c", prefix + "/nginx.conf", "-p", prefix + "/", "-e", prefix + "/logs/error.log"});
      for (int i = 0; i < 100 && nginx->Running(); ++i) {
        try {
          THttpClient http;
          if (http.Get(Url("/ping")) == "ok") return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(100ms);
      }
      nginx.reset();  // most likely the port was taken meanwhile
    }
    ADD_FAILURE() << "nginx did not start: " << ReadFile(tmp / "nginx/logs/error.log");
    return false;
  }

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // Connection number -> whether its session was resumed, for the requests
  // logged after `skip` lines.
  std::map<std::string, bool> Connections(size_t skip) {
    std::map<std::string, bool> connections;
    std::istringstream log(ReadFile(tmp / "nginx/logs/access.log"));
    std::string line;
    for (size_t n = 0; std::getline(log, line); ++n) {
      if (n < skip) continue;
      std::istringstream fields(line);
      std::string connection, reused;
      fields >> connection >> reused;
      connections[connection] = reused == "r";
    }
    return connections;
  }
  size_t LoggedLines() {
    const std::string log = ReadFile(tmp / "nginx/logs/access.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  TempDir tmp;
  int port = 0;
  std::unique_ptr<TBackgroundProgram> nginx;
};

TEST_F(DownloaderTlsTest, TenDownloadersResumeTheSessionOfTheRunsFirstFetch) {
  TDescriptor descriptor(nullptr);
  TPackage package(nullptr, &descriptor);
  descriptor.Destination = tmp / "dest";
  fs::create_directories(descriptor.Destination);
  descriptor.Base = Url("/app");
  package.Location = descriptor.Base;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string content(100 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    std::ofstream(tmp / ("www/app/" + name), std::ios::binary) << content;
    descriptor.Files.push_back(std::make_unique<TFileEntry>(name, static_cast<int64_t>(content.size()),
                                                            Sha1Of(content), "", ""));
    descriptor.TotalSize += static_cast<int64_t>(content.size());
  }
  const size_t before = LoggedLines();

  // The descriptor's fetch comes first in a run, on a client of its own.
  {
    THttpClient first;
    EXPECT_EQ(first.Get(Url("/app/f0")).size(), 100u);
  }
  int finished = 0, failed = 0;
  std::vector<std::unique_ptr<TDownloader>> downloaders;
  for (int i = 1; i <= 10; ++i) {
    downloaders.push_back(std::make_unique<TDownloader>(nullptr, &descriptor, &package, i));
    downloaders.back()->OnProgress = [&](TComponent*, TState state, int64_t) {
      ++finished;
      if (state == stFailed) ++failed;
    };
    downloaders.back()->Start();
  }
  EXPECT_TRUE(PumpUntil([&] { return finished >= 200 || failed > 0; }, 60s));
  PumpFor(150ms);
  downloaders.clear();
  EXPECT_EQ(failed, 0);

  const std::map<std::string, bool> connections = Connections(before);
  int full = 0;
  for (const auto& [connection, resumed] : connections) full += resumed ? 0 : 1;
  EXPECT_LE(connections.size(), 11u) << "the first fetch's connection and one per downloader";
  // Without a shared session cache each of the eleven would be a full one;
  // how many of the ten resume at once depends on the order in which their
  // handshakes meet the cache.
  EXPECT_LE(full, 10) << "of " << connections.size() << " connections";
}

}  // namespace
