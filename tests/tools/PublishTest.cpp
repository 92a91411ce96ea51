// The publisher's tool, run as an executable the way publishers run it; what
// it writes is read back with the launcher's own loader, ZIP reader, HTTP
// client and signature check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor/Descriptor.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "platform/ZipReader.h"
#include "tests/support/AppFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tools/publish/Publisher.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = VORN_PUBLISH_EXE;
const std::string kKey = VORN_DEV_PRIVATE_KEY;

TProgramResult Publish(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return RunProgram(args);
}

void WriteFile(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A root or signature attribute as written, and whether it is there at all.
std::string AttributeOf(const std::string& document, const std::string& tag, const std::string& name,
                        bool* present = nullptr) {
  std::string value;
  if (present) *present = false;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& t, const std::string&,
                              const TXmlAttributes& a) {
    if (t != tag) return;
    for (int i = 0; i < a.Count(); ++i)
      if (a.Name(i) == name && present) *present = true;
    value = a.GetValue(name);
  };
  reader.Parse(document);
  return value;
}

// Against the key built into the launcher, which in test builds is the
// build's development key.
bool Verifies(const std::string& document) {
  return VerifySignature(DescriptorDigestHex(document), AttributeOf(document, "signature", "value"));
}

// A site to publish: files at several depths, one executable, a runtime
// archive, a name with a quote, and files to leave out.
class PublishFixture : public AppFixture {
protected:
  void SetUp() override {
    AppFixture::SetUp();
    WriteFile(site / "lib/a.jar", "the a jar");
    WriteFile(site / "lib/b.jar", std::string(70000, 'b'));
    WriteFile(site / "bin/run", "#!/bin/sh\n", fs::perms(0755));
    WriteFile(site / "jre/jre-linux64.zip", "runtime");
    WriteFile(site / "say \"hi\".txt", "hi");
    WriteFile(site / "logs/today.txt", "log");
    WriteFile(site / "notes.log", "log");
  }

  // Loads a descriptor file with the launcher's loader; the state, or -1.
  int Load(TDescriptor& d, const std::string& location) {
    int state = -1;
    d.OnLoaded = [&](TComponent*, TDescriptorLoadedState s) { state = s; };
    d.Location = location;
    d.Start();
    EXPECT_TRUE(PumpUntil([&] { return state != -1; })) << AllLines();
    return state;
  }

  // `descriptor` for the site into `output`, with the settings most tests use.
  TProgramResult Describe(const std::string& output) {
    std::vector<std::string> args = {"descriptor",
                                     "--app",
                                     "demo",
                                     "--base",
                                     "http://127.0.0.1:1/app",
                                     "--destination",
                                     dest,
                                     "--version",
                                     "1.0",
                                     "--launch",
                                     "${javaExe}",
                                     "--arg",
                                     "-cp",
                                     "--arg",
                                     "${baseDir}/lib/a.jar",
                                     "--arg",
                                     "say \"hi\"",
                                     "--executable",
                                     "bin/*",
                                     "--unpack-jre",
                                     "jre/jre-linux64.zip",
                                     "linux64",
                                     "--exclude",
                                     "logs",
                                     "--exclude",
                                     "*.log",
                                     "-o",
                                     output};
    args.push_back(site.Path());
    return Publish(args);
  }

  TempDir site, dir;
  const std::string dest = dir / "dest";
};

const std::vector<std::string> kListed = {"bin/run", "jre/jre-linux64.zip", "lib/a.jar", "lib/b.jar", "say \"hi\".txt"};

TEST(SignTest, TheBuildKeyVerifiesAndAnotherKeyIsRefused) {
  TempDir dir;
  const std::string doc =
      "<vorn-launch-descriptor app=\"demo\"><file name=\"a\" size=\"1\" sha1=\"x\"/></vorn-launch-descriptor>\n";
  WriteFile(dir / "in.xml", doc);
  const TProgramResult sign = Publish({"sign", "--key", kKey, dir / "in.xml", dir / "out.xml"});
  ASSERT_EQ(sign.exitStatus, 0) << sign.errors;
  EXPECT_TRUE(Verifies(ReadWholeFile(dir / "out.xml")));
  EXPECT_EQ(ReadWholeFile(dir / "in.xml"), doc);
  EXPECT_TRUE(Verifies(SignDocument(doc, kKey)));

  const TProgramResult keygen = Publish({"keygen", dir.Path()});
  ASSERT_EQ(keygen.exitStatus, 0) << keygen.errors;
  EXPECT_FALSE(Verifies(SignDocument(doc, dir / "private.pem")));
  EXPECT_NE(Publish({"keygen", dir.Path()}).exitStatus, 0) << "an existing key was overwritten";
}

TEST_F(PublishFixture, DescriptorLoadsInTheLauncherWithEveryListedFile) {
  const std::string output = site / "launch.xml";
  // Twice: the second run finds the first one's output inside the folder.
  for (int run = 0; run < 2; ++run) {
    const TProgramResult r = Describe(output);
    ASSERT_EQ(r.exitStatus, 0) << r.errors;
  }
  ASSERT_EQ(Publish({"sign", "--key", kKey, output, dir / "signed.xml"}).exitStatus, 0);

  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, dir / "signed.xml"), dlsLoaded) << AllLines();
  EXPECT_EQ(d.App, "demo");
  EXPECT_EQ(d.Base, "http://127.0.0.1:1/app");
  EXPECT_EQ(d.Version, "1.0");
  EXPECT_EQ(d.Destination, dest);
  EXPECT_EQ(d.LaunchPath, "${javaExe}");
  EXPECT_EQ(d.Args, (std::vector<std::string>{"-cp", dest + "/lib/a.jar", "say \"hi\""}));
  std::vector<std::string> names;
  int64_t total = 0;
  for (int i = 0; i < d.FileCount(); ++i) {
    const TFileEntry& f = *d.FileAt(i);
    SCOPED_TRACE(f.Name);
    names.push_back(f.Name);
    total += f.Size;
    EXPECT_EQ(f.Size, static_cast<int64_t>(fs::file_size(site / f.Name)));
    EXPECT_EQ(f.Sha1, FileSha1Hex(site / f.Name));
    EXPECT_EQ(f.Chmod, f.Name == "bin/run" ? "+x" : "");
    EXPECT_EQ(f.UnpackJreIf, f.Name == "jre/jre-linux64.zip" ? "linux64" : "");
  }
  EXPECT_EQ(names, kListed);
  EXPECT_EQ(d.TotalSize, total);
}

TEST_F(PublishFixture, BadInputExitsNonZeroWithAMessageAndWritesNothing) {
  WriteFile(dir / "d.xml", "<vorn-launch-descriptor/>");
  WriteFile(dir / "not-a-key.pem", "not a key");
  WriteFile(dir / "escaped/a%41.txt", "a server would serve aA.txt");
  const std::string out = dir / "out.xml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"missing folder", {"descriptor", "-o", out, dir / "none"}, 1},
      {"'&' the launcher would pass on raw", {"descriptor", "--arg", "a&amp;b", "-o", out, site.Path()}, 1},
      {"'<' in a value", {"descriptor", "--arg", "a<b", "-o", out, site.Path()}, 1},
      {"both quotes in a value", {"descriptor", "--app", "it's \"q\"", "-o", out, site.Path()}, 1},
      {"executable glob matching nothing", {"descriptor", "--executable", "nothing/*", "-o", out, site.Path()}, 1},
      {"runtime archive not listed",
       {"descriptor", "--unpack-jre", "jre/none.zip", "linux64", "-o", out, site.Path()},
       1},
      {"file name with '%'", {"descriptor", "-o", out, dir / "escaped"}, 1},
      {"unknown option", {"descriptor", "--bogus", "-o", out, site.Path()}, 2},
      {"sign with a missing key", {"sign", "--key", dir / "none.pem", dir / "d.xml", out}, 1},
      {"sign with a file that is no key", {"sign", "--key", dir / "not-a-key.pem", dir / "d.xml", out}, 1},
      {"package from a missing folder",
       {"package", "--key", kKey, "-o", dir / "out.vorn-package", dir / "d.xml", dir / "none"},
       1},
      {"serve with a missing key", {"serve", "--descriptor", dir / "d.xml", "--key", dir / "none.pem", site.Path()}, 1},
      {"serve with a file that is no key",
       {"serve", "--descriptor", dir / "d.xml", "--key", dir / "not-a-key.pem", site.Path()},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProgramResult r = Publish(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << r.errors;
    EXPECT_NE(r.errors.find("vorn-publish"), std::string::npos) << r.errors;
    EXPECT_FALSE(fs::exists(out) || fs::exists(dir / "out.vorn-package"));
  }
}

TEST_F(PublishFixture, PackageHoldsTheSignedDescriptorFirstAndEveryFileWithItsMode) {
  ASSERT_EQ(Describe(dir / "d.xml").exitStatus, 0);
  const std::string package = dir / "out/app.vorn-package";
  fs::create_directories(dir / "out");
  const TProgramResult r = Publish({"package", "--key", kKey, "-o", package, dir / "d.xml", site.Path()});
  ASSERT_EQ(r.exitStatus, 0) << r.errors;

  TZipReader zip(package);
  std::vector<std::string> names;
  for (const TZipEntry& e : zip.Entries()) {
    SCOPED_TRACE(e.Name);
    names.push_back(e.Name);
    EXPECT_EQ(e.CompressionMethod, 8) << "not deflated";
    EXPECT_EQ(e.Host, kZipHostUnix);
    EXPECT_EQ(e.UnixMode & 0111, e.Name == "bin/run" ? 0111u : 0u);
  }
  std::vector<std::string> expected = {"META-INF/vorn-launch-descriptor.xml"};
  expected.insert(expected.end(), kListed.begin(), kListed.end());
  EXPECT_EQ(names, expected);
  TempDir unpacked;
  zip.Extract(names, unpacked.Path());
  EXPECT_TRUE(Verifies(ReadWholeFile(unpacked / "META-INF/vorn-launch-descriptor.xml")));
  EXPECT_EQ(ReadWholeFile(unpacked / "lib/b.jar"), ReadWholeFile(site / "lib/b.jar"));

  // Unsigned, or a file changed since the descriptor was made: no package.
  const std::string again = dir / "out/again.vorn-package";
  EXPECT_EQ(Publish({"package", "-o", again, dir / "d.xml", site.Path()}).exitStatus, 1);
  std::ofstream(site / "lib/a.jar", std::ios::app) << "changed";
  const TProgramResult changed = Publish({"package", "--key", kKey, "-o", again, dir / "d.xml", site.Path()});
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_NE(changed.errors.find("lib/a.jar"), std::string::npos) << changed.errors;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app.vorn-package"}) << "half-written output left behind";
}

// `serve` as a child process, read from and stopped like a user would.
class TServeProcess {
public:
  TServeProcess(const std::vector<std::string>& argv, const std::string& errorFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~TServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line of standard output, waiting at most 30 s for it.
  std::string FirstLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c[256];
      const ssize_t n = ::read(out_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // Sends SIGTERM; the exit status, or -1 when it ended otherwise or not
  // within 30 s.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The status code of one request written by hand, so that nothing between
// the test and the server tidies up the path.
int RawStatus(int port, const std::string& requestLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = requestLine + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n;
      while (answer.size() < 12 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : -1;
}

class ServeTest : public PublishFixture {
protected:
  void SetUp() override {
    PublishFixture::SetUp();
    // A proxy of the machine must not reroute loopback requests.
    for (const char* v :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    WriteFile(dir / "secret.txt", "outside the folder");
    fs::create_symlink(dir / "secret.txt", site / "leaving");
    fs::create_symlink("lib/a.jar", site / "inside");
  }

  // A stale nonce in the file must never reach a client.
  const std::string descriptor =
      "<vorn-launch-descriptor app='web' nonce=\"0000000000000000\">\n"
      "  <file name=\"lib/a.jar\" size=\"9\" sha1=\"x\"/>\n</vorn-launch-descriptor>\n";

  static std::string Fetch(const std::string& url, const std::string* nonce = nullptr) {
    THttpClient http;
    http.AddHeader("Vorn-Launcher", "1.1.17.0");
    http.AddHeader("Vorn-Platform", "linux64");
    if (nonce) http.AddHeader("Vorn-Nonce", *nonce);
    return http.Get(url);
  }
};

TEST_F(ServeTest, EachRequestGetsTheDescriptorSignedForItsOwnNonce) {
  // Publishers start the server first and write the descriptor once they
  // know its URL; until then the descriptor path fails.
  WriteFile(dir / "d.xml", "");
  TServeProcess server({kTool, "serve", "--descriptor", dir / "d.xml", "--key", kKey, "--port", "0", site.Path()},
                       dir / "serve.log");
  const std::string first = server.FirstLine();
  ASSERT_EQ(first.rfind("serving http://127.0.0.1:", 0), 0u) << first;
  const std::string url = first.substr(8);
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  EXPECT_THROW(Fetch(url + "launch"), EHTTPClient);
  WriteFile(dir / "d.xml", descriptor);

  const std::string nonceA = "0123456789ABCDEF", nonceB = "FEDCBA9876543210";
  const std::string forA = Fetch(url + "launch", &nonceA), forB = Fetch(url + "launch", &nonceB);
  EXPECT_EQ(AttributeOf(forA, "vorn-launch-descriptor", "nonce"), nonceA);
  EXPECT_EQ(AttributeOf(forB, "vorn-launch-descriptor", "nonce"), nonceB);
  EXPECT_EQ(AttributeOf(forA, "vorn-launch-descriptor", "app"), "web");
  EXPECT_TRUE(Verifies(forA));
  EXPECT_TRUE(Verifies(forB));
  // Replayed to another launcher run, the answer for A fails its nonce check.
  WriteFile(dir / "replayed.xml", forA);
  {
    TDescriptor d(nullptr);
    EXPECT_EQ(Load(d, dir / "replayed.xml"), dlsFailed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("The Nonce does not much: " + nonceA + " != ", 0), 0u) << AllLines();
  }

  // No usable nonce: signed without the attribute, and still accepted.
  for (const std::string nonce : {"", "0123456789abcdef", "0123456789ABCDE", "0123456789ABCDEFF"}) {
    SCOPED_TRACE("nonce \"" + nonce + "\"");
    const std::string answer = nonce.empty() ? Fetch(url + "launch") : Fetch(url + "launch", &nonce);
    bool present = true;
    AttributeOf(answer, "vorn-launch-descriptor", "nonce", &present);
    EXPECT_FALSE(present) << answer;
    EXPECT_TRUE(Verifies(answer));
  }

  EXPECT_EQ(Fetch(url + "lib/a.jar"), "the a jar");
  EXPECT_EQ(Fetch(url + "lib/b.jar"), std::string(70000, 'b'));
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"GET /../secret.txt HTTP/1.1", 403},
      {"GET /%2e%2e/secret.txt HTTP/1.1", 403},
      {"GET /lib/../../secret.txt HTTP/1.1", 403},
      {"GET /leaving HTTP/1.1", 403},
      {"GET /inside HTTP/1.1", 200},
      {"GET /lib/missing.jar HTTP/1.1", 404},
      {"GET /lib HTTP/1.1", 404},
      {"HEAD /lib/a.jar HTTP/1.1", 200},
      {"POST /lib/a.jar HTTP/1.1", 405},
      {"DELETE /launch HTTP/1.1", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatus(port, c.request), c.status) << c.request;

  EXPECT_EQ(server.Terminate(), 0);
  const std::string log = ReadWholeFile(dir / "serve.log");
  for (const char* line :
       {"GET /launch 500\n", "GET /launch 200\n", "GET /../secret.txt 403\n", "POST /lib/a.jar 405\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
}

}  // namespace
