#pragma once
// What the tests that run the real launchers share: the built programs and
// fixtures, the environment a launcher gets, and the publisher's side of a
// launch (signed descriptors and packages).
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"

namespace launchkit {

// Built by this build tree.
std::string LauncherPath();       // VornLauncher
std::string LauncherNoGuiPath();  // VornLauncherNoGui
std::string PublisherPath();      // vorn-publish
std::string DevKeyPath();         // the private key the launchers accept
// The test application and a runtime archive for it; empty when the build
// found no JDK (javac, jar, jlink) or no zip.
std::string HelloJarPath();
std::string RuntimeZipPath();
// Screenshots and other files for a person to look at after the run.
std::string ArtefactsDir();

// Why launches cannot be published in this build (no development key, the
// publisher missing), or empty.
std::string PublishingUnavailable();

// A launcher's environment: HOME (and TEMP, inside it) below the test's
// directory and no proxy variables, so 127.0.0.1 is reached directly.
// DISPLAY is inherited.
TProgramOptions LauncherOptions(const std::string& home,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct TListedFile {
  std::string Name;        // path below the destination and the base URL
  std::string Source;      // the file whose size and digest are listed
  std::string Attributes;  // more attributes as written, e.g. unpackJreIf="linux64"
};

struct TLaunchSpec {
  std::string App = "hello";
  std::string Base;
  std::string Destination;
  std::string RootAttributes;  // more attributes of the root, e.g. optimistic="true"
  std::vector<TListedFile> Files;
  std::string LaunchPath = "${javaExe}";
  std::vector<std::string> Args;
};

// The unsigned descriptor; sizes and digests come from the sources.
std::string DescriptorText(const TLaunchSpec& spec);

// Signs `text` with the private key `key` into `out`. Returns the
// publisher's complaint, or empty on success.
std::string SignDescriptor(const std::string& text, const std::string& out,
                           const std::string& key = DevKeyPath());

// Writes a ".vorn-package" at `out` holding the signed descriptor and every
// listed file under its name. Returns the complaint, or empty on success.
std::string MakePackage(const std::string& signedDescriptor, const std::vector<TListedFile>& files,
                        const std::string& out);

// A certificate authority of the test's own and server certificates it
// signed, written into `dir` with the openssl command: ca.pem; server.pem
// with server-key.pem, for 127.0.0.1 and localhost; other-host.pem with
// other-host-key.pem, for another host name only; and ca-dir/, the CA
// certificate under its hash name as a CA directory wants it. Returns the
// complaint, or empty on success.
std::string MakeTestCertificates(const std::string& dir);

// The launcher's platform name, as its first log line tells it; empty when
// it cannot be learnt.
std::string LauncherPlatform();

// Copies `from` to `to`, making the parent directories.
void CopyFile(const std::string& from, const std::string& to);

}  // namespace launchkit
