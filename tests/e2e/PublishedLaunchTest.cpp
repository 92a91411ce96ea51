// From a publisher's folder to a running application with nothing but the
// project's own tools: vorn-publish describes, serves and packs the folder,
// and the headless launcher starts the application from the link and from
// the package, over HTTP and over HTTPS with a CA that only the user's
// settings trust.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace launchkit;

namespace {

// Each test gets its own temporary directory with a home and a site folder holding lib/hello.jar,
// jre.zip and data/note.txt. When the tools or the platform name are missing, SetUp skips before
// it touches anything.
class PublishedLaunchTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string skip = HelloJarPath().empty() ? "no JDK or zip when the build was configured" : PublishingUnavailable();
    // The platform is only asked for once the earlier checks have passed. The name is kept because
    // Describe passes it after --unpack-jre.
    if (skip.empty() && (platform = LauncherPlatform()).empty()) skip = "the launcher did not tell its platform name";
    if (!skip.empty()) GTEST_SKIP() << skip;
    fs::create_directories(tmp / "home");
    CopyFile(HelloJarPath(), site + "/lib/hello.jar");
    CopyFile(RuntimeZipPath(), site + "/jre.zip");
    fs::create_directories(site + "/data");
    // The first test rewrites this file to check that a changed file is downloaded again.
    std::ofstream(site + "/data/note.txt") << "first edition\n";
  }

  // `vorn-publish descriptor` for this folder, installing into `dest`.
  void Describe(const std::string& out, const std::string& base, const std::string& dest) {
    // The launch command is ${javaExe} -jar ${baseDir}/lib/hello.jar dest/started.txt. The tests
    // take the presence of started.txt in the destination as the sign that the application ran.
    auto r = RunProgram({PublisherPath(), "descriptor", "-o", out, "--app", "hello", "--base", base, "--destination",
                         dest, "--launch", "${javaExe}", "--arg", "-jar", "--arg", "${baseDir}/lib/hello.jar", "--arg",
                         dest + "/started.txt", "--unpack-jre", "jre.zip", platform, site});
    // A failed ASSERT here returns only from Describe, not from the calling test, which then goes
    // on.
    ASSERT_EQ(r.exitStatus, 0) << r.errors;
  }
  TProgramResult Launch(const std::string& source, const std::map<std::string, std::string>& variables = {}) {
    TProgramOptions options = LauncherOptions(tmp / "home");
    // Clearing the CA variables the test process may carry means that only the variables a case
    // passes decide which CAs the launcher trusts.
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) options.env[v] = std::nullopt;
    // Applied after the clearing, so a case can set any of the three variables again.
    for (const auto& [name, value] : variables) options.env[name] = value;
    return RunProgram({LauncherNoGuiPath(), source}, options);
  }
  // Starts `vorn-publish serve` on this folder with `extra` options; the
  // host:port it serves on, or empty.
  std::string Serve(std::unique_ptr<TBackgroundProgram>& server, const std::string& descriptor,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {PublisherPath(), "serve", "--descriptor", descriptor, "--key", DevKeyPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(site);
    server = std::make_unique<TBackgroundProgram>(argv, LauncherOptions(tmp / "home"));
    if (!server->WaitForOutput("serving ", std::chrono::seconds(20))) return {};
    if (!server->WaitForOutput("/\n", std::chrono::seconds(5))) return {};
    const std::string out = server->Output();
    // Searching for "://" after "serving " makes the same parsing work for http and https.
    const size_t at = out.find("://", out.find("serving ")) + 3;
    return out.substr(at, out.find_first_of("/ \n", at) - at);
  }

  TempDir tmp;
  std::string site = tmp / "site", platform;
};

// One served folder is launched twice through the link, then packed and launched from the package
// into another destination.
TEST_F(PublishedLaunchTest, ServedAndPackedApplicationsRunAndAChangedFileIsFetchedAgain) {
  const std::string descriptor = tmp / "launch.xml", dest = tmp / "from-web";
  // serve starts with an empty descriptor because the base URL needs the port it picks; Describe
  // then writes the real one.
  std::ofstream(descriptor) << "";  // written once the server's port is known
  TProgramOptions quiet = LauncherOptions(tmp / "home");
  // No --cert is given, so the server speaks plain http, as the parsing below expects.
  TBackgroundProgram server({PublisherPath(), "serve", "--descriptor", descriptor, "--key", DevKeyPath(), site}, quiet);
  ASSERT_TRUE(server.WaitForOutput("serving http://127.0.0.1:", std::chrono::seconds(20))) << server.Output();
  const std::string out = server.Output();
  const size_t at = out.find("serving http://") + 15;
  std::string hostPort = out.substr(at, out.find_first_of("/ \n", at) - at);
  Describe(descriptor, "http://" + hostPort, dest);

  // UrlTest shows that the vorn-launcher scheme translates to http.
  const std::string link = "vorn-launcher://" + hostPort + "/launch";
  auto first = Launch(link);
  EXPECT_EQ(first.exitStatus, 0) << first.output;
  EXPECT_TRUE(fs::exists(dest + "/started.txt")) << first.output;
  // The launch copies the site's files below the destination, so note.txt shows which edition was
  // fetched.
  EXPECT_EQ(ReadFile(dest + "/data/note.txt"), "first edition\n");

  // The publisher changes a file and describes the folder again.
  std::ofstream(site + "/data/note.txt") << "second edition\n";
  // Same base and destination: only the recorded content of note.txt changes in the new
  // descriptor.
  Describe(descriptor, "http://" + hostPort, dest);
  auto second = Launch(link);
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  // The launcher logs a decision for each file. The changed one is fetched again while the
  // unchanged jar is skipped.
  EXPECT_NE(second.output.find(" data/note.txt WARNING: Hash does not match. Re-downloading."), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find(" lib/hello.jar Hash Matched. Skip."), std::string::npos) << second.output;
  EXPECT_EQ(ReadFile(dest + "/data/note.txt"), "second edition\n");

  // The same folder as a package, installed elsewhere.
  const std::string packed = tmp / "packed.xml", package = tmp / "hello.vorn-package", other = tmp / "from-package";
  // A host under .invalid never resolves, so the launch from the package can only succeed with
  // what the package holds.
  Describe(packed, "http://unused.invalid", other);
  // The package is signed with the development key and holds the packed descriptor together with
  // the site folder.
  auto pack = RunProgram({PublisherPath(), "package", "--key", DevKeyPath(), "-o", package, packed, site});
  ASSERT_EQ(pack.exitStatus, 0) << pack.errors;
  // A path ending in .vorn-package is treated as a package, as UrlTest shows.
  auto fromPackage = Launch(package);
  EXPECT_EQ(fromPackage.exitStatus, 0) << fromPackage.output;
  EXPECT_TRUE(fs::exists(other + "/started.txt")) << fromPackage.output;
  // The package was made after the edit, so it carries the second edition.
  EXPECT_EQ(ReadFile(other + "/data/note.txt"), "second edition\n");
}

TEST_F(PublishedLaunchTest, SecureLinkRunsOnceTheUserTrustsTheCaAndAnotherHostsCertificateIsRefused) {
  const std::string certs = tmp / "certs", descriptor = tmp / "launch.xml", dest = tmp / "from-https";
  // MakeTestCertificates returns an empty string on success and an error text otherwise.
  ASSERT_EQ(MakeTestCertificates(certs), "");
  std::ofstream(descriptor) << "";
  std::unique_ptr<TBackgroundProgram> server, otherHost;
  const std::string hostPort =
      Serve(server, descriptor, {"--cert", certs + "/server.pem", "--cert-key", certs + "/server-key.pem"});
  ASSERT_FALSE(hostPort.empty()) << server->Output();
  Describe(descriptor, "https://" + hostPort, dest);
  // The -s scheme translates to https, so this launch must verify the server's certificate.
  const std::string link = "vorn-launcher-s://" + hostPort + "/launch";

  // CURL_CA_BUNDLE is read first and, when set, alone.
  const std::string ca = certs + "/ca.pem", notACa = certs + "/other-host.pem";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    bool runs;
  };
  // Only the first case trusts nothing beyond the system's store, and it must fail. An empty
  // CURL_CA_BUNDLE counts as unset, so SSL_CERT_FILE still applies.
  const Case cases[] = {
      {"the system's store alone", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs + "/ca-dir"}}, true},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", ca}}, true},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE", {{"CURL_CA_BUNDLE", notACa}, {"SSL_CERT_FILE", ca}}, false},
      {"an empty CURL_CA_BUNDLE is unset", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ca}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the marker first makes each case prove its own run, not an earlier one.
    fs::remove(dest + "/started.txt");
    auto r = Launch(link, c.variables);
    // A refused connection ends with exit status 1 and a FATAL line from the HTTP client.
    EXPECT_EQ(r.exitStatus, c.runs ? 0 : 1) << r.output;
    EXPECT_EQ(fs::exists(dest + "/started.txt"), c.runs) << r.output;
    if (!c.runs) {
      EXPECT_NE(r.output.find("FATAL: EHTTPClient - "), std::string::npos) << r.output;
    }
  }

  // Trusted CA, but the certificate names another host.
  const std::string otherDescriptor = tmp / "other.xml";
  std::ofstream(otherDescriptor) << "";
  const std::string otherHostPort = Serve(
      otherHost, otherDescriptor, {"--cert", certs + "/other-host.pem", "--cert-key", certs + "/other-host-key.pem"});
  ASSERT_FALSE(otherHostPort.empty()) << otherHost->Output();
  Describe(otherDescriptor, "https://" + otherHostPort, tmp / "from-other-host");
  // SSL_CERT_FILE makes the CA trusted, so only the name in the certificate can cause the refusal.
  auto refused = Launch("vorn-launcher-s://" + otherHostPort + "/launch", {{"SSL_CERT_FILE", ca}});
  EXPECT_EQ(refused.exitStatus, 1) << refused.output;
  EXPECT_NE(refused.output.find("FATAL: EHTTPClient - "), std::string::npos) << refused.output;
  // The error names the host that was asked for.
  EXPECT_NE(refused.output.find("127.0.0.1"), std::string::npos) << refused.output;
  // The destination was never created, so the refusal came before anything was installed.
  EXPECT_FALSE(fs::exists(tmp / "from-other-host")) << refused.output;
}

}  // namespace
