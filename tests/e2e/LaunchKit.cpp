/*
 * Supports the tests that run the built launchers: it gives paths fixed at build time, the
 * environment a launcher runs in, and the publisher's side of a launch. That side writes a
 * descriptor's XML, signs it by running the publisher program, zips a package and mints test
 * certificates with the openssl command. Helpers that can fail return a complaint, empty on
 * success, so callers can write ASSERT_EQ(..., "") or skip. A package is made from a file that
 * SignDescriptor has already written, and the listed files' sources must exist when DescriptorText
 * runs.
 */
#include "tests/e2e/LaunchKit.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/Sha1.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace launchkit {

// Each path is a macro given by the build, compiled into the test binary rather than looked up at
// run time.
std::string LauncherPath() { return VORN_E2E_LAUNCHER; }
std::string LauncherNoGuiPath() { return VORN_E2E_LAUNCHER_NOGUI; }
std::string PublisherPath() { return VORN_E2E_PUBLISHER; }
std::string DevKeyPath() { return VORN_E2E_DEV_KEY; }
std::string HelloJarPath() { return VORN_E2E_HELLO_JAR; }
std::string RuntimeZipPath() { return VORN_E2E_RUNTIME_ZIP; }
std::string ArtefactsDir() { return VORN_E2E_ARTEFACTS_DIR; }

// The publisher is checked before the key, so when both are missing only the publisher is named.
std::string PublishingUnavailable() {
  if (!fs::exists(PublisherPath())) return "vorn-publish is not built: " + PublisherPath();
  if (!fs::exists(DevKeyPath()))
    return "the development key " + DevKeyPath() + " is missing (this build was given its own public key)";
  return {};
}

// TEMP is created here and not cleaned up, and it lives inside home, so it goes away with the
// test's directory.
TProgramOptions LauncherOptions(const std::string& home, std::chrono::milliseconds timeout) {
  TProgramOptions options;
  options.env["HOME"] = home;
  // A package's descriptor is extracted below TEMP, and never removed.
  fs::create_directories(home + "/tmp");
  options.env["TEMP"] = home + "/tmp";
  // Both lower- and upper-case spellings are listed because programs read either.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                            "no_proxy", "NO_PROXY"})
    options.env[proxy] = std::nullopt;
  options.timeout = timeout;
  return options;
}

std::string DescriptorText(const TLaunchSpec& spec) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<vorn-launch-descriptor app=\"" + spec.App + "\" base=\"" + spec.Base + "\" destination=\"" +
          spec.Destination + "\"";
  if (!spec.RootAttributes.empty()) text += " " + spec.RootAttributes;
  text += ">\n";
  for (const auto& file : spec.Files) {
    text += "  <file name=\"" + file.Name + "\" size=\"" + std::to_string(fs::file_size(file.Source)) +
            "\" sha1=\"" + FileSha1Hex(file.Source) + "\"";
    if (!file.Attributes.empty()) text += " " + file.Attributes;
    text += "/>\n";
  }
  text += "  <launch path=\"" + spec.LaunchPath + "\"/>\n";
  for (const auto& arg : spec.Args) text += "  <arg value=\"" + arg + "\"/>\n";
  text += "</vorn-launch-descriptor>\n";
  return text;
}

// The unsigned text is written beside out, and that copy is removed whether signing succeeded or
// not. On failure the complaint joins the publisher's error output and its standard output.
std::string SignDescriptor(const std::string& text, const std::string& out, const std::string& key) {
  const std::string unsigned_ = out + ".unsigned";
  std::ofstream(unsigned_, std::ios::binary) << text;
  TProgramOptions options;
  options.timeout = std::chrono::seconds(30);
  auto result = RunProgram({PublisherPath(), "sign", "--key", key, unsigned_, out}, options);
  fs::remove(unsigned_);
  if (result.exitStatus != 0) return "vorn-publish sign failed: " + result.errors + result.output;
  return {};
}

// zip runs inside the staging directory so entry names are relative: the descriptor sits at
// META-INF/vorn-launch-descriptor.xml and each file under its Name. out is made absolute because
// the working directory changes, and it is removed first because zip would otherwise add to an
// existing archive.
std::string MakePackage(const std::string& signedDescriptor, const std::vector<TListedFile>& files,
                        const std::string& out) {
  const std::string zip = FindOnPath("zip");
  if (zip.empty()) return "zip is not installed";
  TempDir stage;
  CopyFile(signedDescriptor, stage / "META-INF/vorn-launch-descriptor.xml");
  std::vector<std::string> argv = {zip, "-q", "-r", "-y", fs::absolute(out).string(),
                                   "META-INF/vorn-launch-descriptor.xml"};
  for (const auto& file : files) {
    CopyFile(file.Source, stage / file.Name);
    argv.push_back(file.Name);
  }
  fs::remove(out);
  TProgramOptions options;
  options.workingDirectory = stage.Path();
  auto result = RunProgram(argv, options);
  if (result.exitStatus != 0) return "zip failed: " + result.errors + result.output;
  return {};
}

// The five steps run in order, and the first failure stops and names its openssl subcommand
// (step[1]). They make a self-signed CA valid for 7 days, then a server key and request signed by
// that CA with serial 2, then the other host's pair with serial 3. Each signing takes its
// extensions from the .ext file written above.
std::string MakeTestCertificates(const std::string& dir) {
  const std::string openssl = FindOnPath("openssl");
  if (openssl.empty()) return "openssl is not installed";
  fs::create_directories(dir + "/ca-dir");
  std::ofstream(dir + "/server.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                        "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  std::ofstream(dir + "/other-host.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                            "subjectAltName=DNS:other-host.invalid\n";
  TProgramOptions options;
  options.workingDirectory = dir;
  options.timeout = std::chrono::seconds(60);
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-out", "ca.pem", "-days",
       "7", "-subj", "/CN=Vorn Launcher Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server-key.pem", "-out", "server.csr", "-subj",
       "/CN=127.0.0.1"},
      {openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-set_serial", "2",
       "-days", "7", "-sha256", "-extfile", "server.ext", "-out", "server.pem"},
      {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-host-key.pem", "-out", "other-host.csr",
       "-subj", "/CN=other-host.invalid"},
      {openssl, "x509", "-req", "-in", "other-host.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-set_serial", "3",
       "-days", "7", "-sha256", "-extfile", "other-host.ext", "-out", "other-host.pem"},
  };
  for (const auto& step : steps) {
    auto r = RunProgram(step, options);
    if (r.exitStatus != 0) return "openssl " + step[1] + " failed: " + r.errors + r.output;
  }
  auto hash = RunProgram({openssl, "x509", "-hash", "-noout", "-in", "ca.pem"}, options);
  // The subject hash is the first line of output, and ca-dir/<hash>.0 is the file name OpenSSL's
  // directory lookup searches for.
  const std::string name = hash.output.substr(0, hash.output.find('\n'));
  if (hash.exitStatus != 0 || name.empty()) return "openssl x509 -hash failed: " + hash.errors;
  CopyFile(dir + "/ca.pem", dir + "/ca-dir/" + name + ".0");
  return {};
}

// A scratch directory as the source makes the launcher log its first line and then fail fast. From
// "Vorn Launcher v1.2 for linux64, running from /x" the capture gives "linux64"; any output
// without such a line gives empty.
std::string LauncherPlatform() {
  // The first log line comes once a source is accepted; an existing
  // directory is accepted and then fails to load, quickly.
  TempDir scratch;
  fs::create_directories(scratch / "home");
  auto result = RunProgram({LauncherNoGuiPath(), scratch.Path()},
                           LauncherOptions(scratch / "home", std::chrono::seconds(30)));
  std::smatch match;
  static const std::regex firstLine("Vorn Launcher v[0-9.]+ for (\\S+), running from ");
  if (std::regex_search(result.output, match, firstLine)) return match[1];
  return {};
}

// The parent directories are made first, so nested names such as lib/hello.jar can be copied; an
// existing target is overwritten.
void CopyFile(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace launchkit
