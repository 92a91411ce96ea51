// The publisher's tool, run as an executable the way publishers run it; what
// it writes is read back with the launcher's own loader, ZIP reader, HTTP
// client and signature check.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptor/Descriptor.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "platform/ZipReader.h"
#include "tests/support/AppFixture.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/XmlText.h"
#include "tools/publish/Publisher.h"
#include "tools/publish/SigningKey.h"

namespace fs = std::filesystem;

namespace {

// Paths fixed by the build through macros: the publish executable, the development private key,
// and the folder of test keys.
const std::string kTool = VORN_PUBLISH_EXE;
const std::string kKey = VORN_DEV_PRIVATE_KEY;
const std::string kKeys = VORN_TEST_KEYS;  // made by the build: keys to sign with, and keys to refuse

// Puts the tool's path in front of `args` as argv[0] and runs it, so each test writes only the
// subcommand and its options. The result carries the exit status, standard output and standard
// error that the checks read.
TProgramResult Publish(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return RunProgram(args);
}

// Creates any missing parent folders and writes the bytes exactly as given. The ofstream temporary
// is flushed and closed at the end of that statement, before the mode is set. The mode is set
// explicitly, so the permissions do not depend on the umask; 0755 is what makes bin/run executable
// for the --executable and package tests.
void WriteFile(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// Against the key built into the launcher, which in test builds is the
// build's development key.
bool Verifies(const std::string& document) {
  // Computes the document's digest as the launcher does and checks it against the value attribute
  // of the last signature tag in the document.
  return VerifySignature(DescriptorDigestHex(document), AttributeOf(document, "signature", "value"));
}

// A site to publish: files at several depths, one executable, a runtime
// archive, a name with a quote, and files to leave out.
class PublishFixture : public AppFixture {
protected:
  // Seven files are written. The logs folder and notes.log are dropped by the two --exclude
  // options in Describe, which leaves exactly the five names in kListed. lib/b.jar is 70000 bytes,
  // far larger than the others, so its copy through packaging and serving is also checked.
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
    // -1 means no callback has come yet. OnLoaded writes the loader's state into `state`, and
    // PumpUntil waits until that happens. If the wait gives up, the EXPECT fails with the log
    // lines shown and -1 is returned.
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
    // The folder to describe is the one positional argument, after all the options.
    args.push_back(site.Path());
    return Publish(args);
  }

  // `site` holds the files to publish and `dir` holds everything else. `dest` is the destination
  // that the descriptor names; the loader puts it in place of ${baseDir}.
  TempDir site, dir;
  const std::string dest = dir / "dest";
};

// The five files that Describe keeps, in byte-wise sorted order. The tests compare against this
// exact sequence, both in the descriptor and in the package after its descriptor entry.
const std::vector<std::string> kListed = {"bin/run", "jre/jre-linux64.zip", "lib/a.jar", "lib/b.jar", "say \"hi\".txt"};

// sign writes a new file and leaves its input byte for byte unchanged, and SignDocument in the
// test process must agree with it. A key made by keygen still signs, but Verifies refuses the
// result, because the launcher knows only the build key. A second keygen into the same folder must
// fail rather than replace private.pem.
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

// What signatures were before the signer moved to OpenSSL's private-key
// operation: the digest raised to d modulo n, plain. The launcher verifies
// exactly this number, so the new signer must produce it digit for digit.
std::string FormulaSignature(const std::string& hexDigest, const std::string& pemPath) {
  // Raises the digest to the key's own private exponent d modulo n with BIGNUMs and returns the
  // result in decimal, so it can be compared string for string with TSigningKey::Sign. Any
  // failure, such as an unreadable file, a missing parameter or bad hex, returns a text that no
  // real signature equals, and the comparison then fails with that text shown.
  std::FILE* in = std::fopen(pemPath.c_str(), "r");
  if (!in) return "cannot read " + pemPath;
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  // `s` and `ctx` are allocated up front, and every object is freed below on each path. BN_free,
  // BN_clear_free and EVP_PKEY_free do nothing when given null, so a failure partway through needs
  // no separate cleanup.
  BIGNUM *n = nullptr, *d = nullptr, *h = nullptr, *s = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  std::string text = "formula failed";
  // BN_hex2bn returns the number of hex digits it read, and 0 on failure. Leading zeros are
  // accepted, so "000…0001" becomes 1 and the all-zero digest becomes 0.
  if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && BN_hex2bn(&h, hexDigest.c_str()) &&
      BN_mod_exp(s, h, d, n, ctx) == 1) {
    char* dec = BN_bn2dec(s);
    text = dec;
    OPENSSL_free(dec);
  }
  BN_CTX_free(ctx);
  BN_free(s);
  BN_free(h);
  // `d` is the private exponent, so it is wiped before its memory is released.
  BN_clear_free(d);
  BN_free(n);
  EVP_PKEY_free(key);
  return text;
}

// There are three keys and seven digests, 21 cases in all. In each case the signer's decimal
// output must equal the plain formula, and it must verify with the key's own modulus and exponent.
// The digests cover the edges of the input: zero, one, leading zero bytes, a high first nibble
// after a zero byte, and all ones.
TEST(SignTest, NewSignerMatchesTheOldFormulaOnEachKeyAndFixedDigests) {
  const std::vector<std::string> keys = {kKeys + "/rsa4096-fixed.pem", kKeys + "/rsa4096-e3.pem", kKey};
  const std::vector<std::string> digests = {
      "a9993e364706816aba3e25717850c26c9cd0d89d",  // SHA-1 of "abc"
      "da39a3ee5e6b4b0d3255bfef95601890afd80709",  // SHA-1 of nothing
      "0000000000000000000000000000000000000001",
      "000000000000000000000000000000000000ffff",  // leading zero bytes
      "00f0000000000000000000000000000000000000",
      "ffffffffffffffffffffffffffffffffffffffff",
      "0000000000000000000000000000000000000000",
  };
  for (const auto& path : keys) {
    const TSigningKey key(path);
    for (const auto& digest : digests) {
      // Names the key and the digest in any failure, so the case that failed among the 21 can be
      // told.
      SCOPED_TRACE(path + " " + digest);
      const std::string signature = key.Sign(digest);
      EXPECT_EQ(signature, FormulaSignature(digest, path));
      EXPECT_TRUE(VerifySignatureWith(digest, signature, key.Modulus(), key.Exponent()));
    }
  }
}

// sign and serve must both refuse a wrong key before they do anything: exit 1, the given message
// on standard error, and nothing on standard output. For serve, an empty output means that no
// "serving" line was ever printed.
TEST(SignTest, KeysThatAreNot4096BitRsaAreRefusedAtStart) {
  TempDir dir;
  WriteFile(dir / "d.xml", "<vorn-launch-descriptor/>");
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"rsa2048.pem", "is a 2048-bit RSA key; launchers verify 4096-bit keys only."},
      {"ec-p256.pem", "is not an RSA private key in PEM form."},
      {"missing.pem", "Cannot read the private key"},
  };
  for (const auto& c : cases) {
    const std::string key = kKeys + "/" + c.key;
    // `command` is built as a std::string from each literal, so the == below compares text rather
    // than pointers.
    for (const std::string command : {"sign", "serve"}) {
      SCOPED_TRACE(std::string(c.key) + " with " + command);
      const TProgramResult r =
          command == "sign" ? Publish({"sign", "--key", key, dir / "d.xml", dir / "out.xml"})
                            : Publish({"serve", "--descriptor", dir / "d.xml", "--key", key, dir.Path()});
      EXPECT_EQ(r.exitStatus, 1) << r.errors;
      EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
      EXPECT_EQ(r.output, "") << "started anyway";
    }
  }
}

TEST_F(PublishFixture, DescriptorLoadsInTheLauncherWithEveryListedFile) {
  // The output is written inside the folder being described.
  const std::string output = site / "launch.xml";
  // Twice: the second run finds the first one's output inside the folder.
  for (int run = 0; run < 2; ++run) {
    // On the second run launch.xml is among the site's files. The list of names must still equal
    // kListed, so the tool must leave its own output out of the descriptor.
    const TProgramResult r = Describe(output);
    ASSERT_EQ(r.exitStatus, 0) << r.errors;
  }
  ASSERT_EQ(Publish({"sign", "--key", kKey, output, dir / "signed.xml"}).exitStatus, 0);

  // No parent component; the result arrives only through OnLoaded.
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, dir / "signed.xml"), dlsLoaded) << AllLines();
  EXPECT_EQ(d.App, "demo");
  EXPECT_EQ(d.Base, "http://127.0.0.1:1/app");
  EXPECT_EQ(d.Version, "1.0");
  EXPECT_EQ(d.Destination, dest);
  EXPECT_EQ(d.LaunchPath, "${javaExe}");
  // The second argument comes back with ${baseDir} replaced by the destination, and the third
  // keeps its quotes.
  EXPECT_EQ(d.Args, (std::vector<std::string>{"-cp", dest + "/lib/a.jar", "say \"hi\""}));
  std::vector<std::string> names;
  int64_t total = 0;
  // Each entry's size and SHA-1 must match the file on disk. Only bin/run may carry "+x", and only
  // the runtime archive may carry the platform tag. TotalSize must be the sum of the sizes.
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

// Each bad call must exit with its expected status: 2 for a command line the tool cannot accept
// (an unknown option, a thread count of 0, no replica), and 1 for input it refuses. The message
// must name the tool, and neither output path may exist afterwards.
TEST_F(PublishFixture, BadInputExitsNonZeroWithAMessageAndWritesNothing) {
  WriteFile(dir / "d.xml", "<vorn-launch-descriptor/>");
  WriteFile(dir / "not-a-key.pem", "not a key");
  // A file whose name holds a '%' escape: a server that decodes the path would serve a different
  // name, so describing this folder must fail.
  WriteFile(dir / "escaped/a%41.txt", "a server would serve aA.txt");
  // Names shaped like the launcher's own temporary files. Describing these folders must fail, with
  // the messages checked in the cases below.
  WriteFile(dir / "downloading/lib/.vorn-dl-0123456789abcdef.part", "the launcher's partial download");
  WriteFile(dir / "unpacking/.vorn-unpack-1f-0.part", "the launcher's unpack temporary");
  const std::string out = dir / "out.xml";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // The default "" is found at position 0 in any text, so only the cases that set `says`
    // actually check the wording.
    const char* says = "";  // in the message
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
      {"file named like a partial download of the launcher's",
       {"descriptor", "-o", out, dir / "downloading"},
       1,
       "\"lib/.vorn-dl-0123456789abcdef.part\" looks like a temporary of the launcher's"},
      {"file named like an unpack temporary of the launcher's",
       {"descriptor", "-o", out, dir / "unpacking"},
       1,
       "(\".vorn-unpack-\" prefix)"},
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
      {"serve with no thread", {"serve", "--descriptor", dir / "d.xml", "--key", kKey, "--threads", "0", site.Path()}, 2},
      {"nginx site without a replica", {"nginx-conf", "-o", out, site.Path()}, 2},
      {"nginx replica without a port", {"nginx-conf", "--replica", "127.0.0.1", "-o", out, site.Path()}, 1},
      {"nginx folder that would end the directive",
       {"nginx-conf", "--replica", "127.0.0.1:8001", "-o", out, dir / "a;b"},
       1},
      {"nginx server name that would open a block",
       {"nginx-conf", "--replica", "127.0.0.1:8001", "--server-name", "x{", "-o", out, site.Path()},
       1},
      {"nginx descriptor path with a variable",
       {"nginx-conf", "--replica", "127.0.0.1:8001", "--descriptor-path", "/$host", "-o", out, site.Path()},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TProgramResult r = Publish(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << r.errors;
    EXPECT_NE(r.errors.find("vorn-publish"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors;
    // All cases share the same two output paths, so checking after each case catches any case that
    // leaves output behind, even when it exits non-zero.
    EXPECT_FALSE(fs::exists(out) || fs::exists(dir / "out.vorn-package"));
  }
}

TEST_F(PublishFixture, PackageHoldsTheSignedDescriptorFirstAndEveryFileWithItsMode) {
  // Makes an unsigned descriptor; package signs it with the key given by --key.
  ASSERT_EQ(Describe(dir / "d.xml").exitStatus, 0);
  const std::string package = dir / "out/app.vorn-package";
  fs::create_directories(dir / "out");
  const TProgramResult r = Publish({"package", "--key", kKey, "-o", package, dir / "d.xml", site.Path()});
  ASSERT_EQ(r.exitStatus, 0) << r.errors;

  // Each entry must be deflated (method 8), recorded as made on Unix, and have execute bits
  // exactly when it is bin/run. The mask 0111 selects the three x bits, so bin/run's 0755 gives
  // 0111 and a 0644 file gives 0.
  TZipReader zip(package);
  std::vector<std::string> names;
  for (const TZipEntry& e : zip.Entries()) {
    SCOPED_TRACE(e.Name);
    names.push_back(e.Name);
    EXPECT_EQ(e.CompressionMethod, 8) << "not deflated";
    EXPECT_EQ(e.Host, kZipHostUnix);
    EXPECT_EQ(e.UnixMode & 0111, e.Name == "bin/run" ? 0111u : 0u);
  }
  // The signed descriptor comes first, under META-INF, followed by the files in kListed order.
  std::vector<std::string> expected = {"META-INF/vorn-launch-descriptor.xml"};
  expected.insert(expected.end(), kListed.begin(), kListed.end());
  EXPECT_EQ(names, expected);
  TempDir unpacked;
  zip.Extract(names, unpacked.Path());
  // The descriptor inside the package is the signed one, and the 70000-byte b.jar comes back
  // unchanged through compression and extraction.
  EXPECT_TRUE(Verifies(ReadWholeFile(unpacked / "META-INF/vorn-launch-descriptor.xml")));
  EXPECT_EQ(ReadWholeFile(unpacked / "lib/b.jar"), ReadWholeFile(site / "lib/b.jar"));

  // Unsigned, or a file changed since the descriptor was made: no package.
  const std::string again = dir / "out/again.vorn-package";
  EXPECT_EQ(Publish({"package", "-o", again, dir / "d.xml", site.Path()}).exitStatus, 1);
  // The appended text makes a.jar differ from the size and SHA-1 recorded in d.xml. The refusal
  // must name that file.
  std::ofstream(site / "lib/a.jar", std::ios::app) << "changed";
  const TProgramResult changed = Publish({"package", "--key", kKey, "-o", again, dir / "d.xml", site.Path()});
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_NE(changed.errors.find("lib/a.jar"), std::string::npos) << changed.errors;
  // Only the first package may remain in out/. Neither of the two refused runs may leave a partial
  // again.vorn-package or any temporary file beside it.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app.vorn-package"}) << "half-written output left behind";
}

// The Launch button's link in a launch page, or "(none)".
std::string ButtonLink(const std::string& html) {
  // Static, so the pattern is compiled only once. It matches only the exact anchor markup the page
  // writes, so different attributes or attribute order give "(none)".
  static const std::regex button("<a class=\"launch\" id=\"launch\" href=\"([^\"]*)\">Launch</a>");
  std::smatch m;
  return std::regex_search(html, m, button) ? m[1].str() : "(none)";
}

// What a page must never hold: scripts, or anything fetched from elsewhere.
void ExpectSelfContained(const std::string& html) {
  // These are plain substring checks, so any text containing one of these parts fails the page,
  // even text that is not a real tag.
  for (const char* part : {"<script", "src=", "<link", "url(", "@import", "<iframe", "<object"})
    EXPECT_EQ(html.find(part), std::string::npos) << part << " in:\n" << html;
}

// A refused URL must give exit 2 and no page on standard output. As the cases show, http becomes
// vorn-launcher and https becomes vorn-launcher-s. The scheme is matched without case, while the
// host keeps its case. A link that already uses the launcher's scheme passes through unchanged. A
// space and double quotes are percent-encoded. A URL with no scheme, an empty host, or another
// scheme is refused.
TEST(PageTest, AcceptWebDescriptorUrlsAsTheMatchingSchemeRejectOthers) {
  struct Case {
    const char* url;
    const char* link;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://example.org:8080/launch", "vorn-launcher://example.org:8080/launch"},
      {"https://example.org/apps/demo/launch.xml", "vorn-launcher-s://example.org/apps/demo/launch.xml"},
      {"HTTPS://Example.org/launch", "vorn-launcher-s://Example.org/launch"},
      {"vorn-launcher-s://example.org/launch", "vorn-launcher-s://example.org/launch"},
      {"http://127.0.0.1:1/a launch?x=\"1\"", "vorn-launcher://127.0.0.1:1/a%20launch?x=%221%22"},
      {"ftp://example.org/launch", nullptr},
      {"example.org/launch", nullptr},
      {"https:///launch", nullptr},
      {"javascript:alert(1)//http://x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const TProgramResult r = Publish({"page", "--descriptor-url", c.url, "--app", "demo"});
    if (!c.link) {
      EXPECT_EQ(r.exitStatus, 2) << r.output;
      EXPECT_EQ(r.output, "");
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
    EXPECT_EQ(ButtonLink(r.output), c.link) << r.output;
    ExpectSelfContained(r.output);
  }
}

// Every character that is special in HTML must arrive as an entity in the heading, the title and
// the package link, and the raw <b> must appear nowhere. The page must also point to a .deb for
// installing the launcher.
TEST(PageTest, EveryValueIsEscapedAndTheFileIsWrittenWhole) {
  TempDir dir;
  const std::string out = dir / "index.html";
  const TProgramResult r = Publish({"page", "--descriptor-url", "https://example.org/launch", "--app",
                                    "Tom & Jerry's <b>\"Cheese\"</b>", "--package", "demo.vorn-package?a=1&b=\"2\"",
                                    "-o", out});
  ASSERT_EQ(r.exitStatus, 0) << r.errors;
  const std::string html = ReadWholeFile(out);
  EXPECT_NE(html.find("<h1>Tom &amp; Jerry&#39;s &lt;b&gt;&quot;Cheese&quot;&lt;/b&gt;</h1>"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<title>Tom &amp; Jerry&#39;s &lt;b&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"demo.vorn-package?a=1&amp;b=&quot;2&quot;\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  EXPECT_EQ(ButtonLink(html), "vorn-launcher-s://example.org/launch");
  EXPECT_NE(html.find(".deb"), std::string::npos) << "no word on installing the launcher:\n" << html;
  ExpectSelfContained(html);
}

// `serve` as a child process, read from and stopped like a user would.
class TServeProcess {
public:
  // Forks and runs argv[0] directly with execv, without a PATH search. Standard output goes to a
  // pipe the test reads, and standard error goes to `errorFile`. The pipe is close-on-exec; dup2
  // clears that flag on the copy at descriptor 1, so the child keeps only its standard output. If
  // pipe2 fails, pid_ and out_ both stay -1.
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
    // With the parent's write end closed, read returns 0 once the child closes its standard
    // output, and that ends FirstLine's loop.
    out_ = out[0];
  }
  // Kills with SIGKILL and reaps, so no test leaves a server running or a zombie behind. pid_ is
  // -1 once Wait has reaped the child, which skips this step.
  ~TServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The first line of standard output, waiting at most 30 s for it.
  std::string FirstLine() {
    // Polls in 100 ms steps, so the 30 s deadline is checked even when nothing arrives. End of
    // file or a read error stops the loop early. Bytes after the first newline are read but
    // dropped, and with no newline the whole text read is returned.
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

  void Signal(int signal) { ::kill(pid_, signal); }

  // Sends SIGTERM; the exit status, or -1 when it ended otherwise or not
  // within 30 s.
  int Terminate() {
    Signal(SIGTERM);
    return Wait();
  }

  // Calls waitpid without blocking up to 3000 times, 10 ms apart, which is about 30 s. A death by
  // signal returns -1, the same as a time-out. Once the child is reaped, pid_ becomes -1, so the
  // destructor does not kill it again.
  int Wait() {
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

// A connection to 127.0.0.1:port with 10 s time-outs, or -1.
int Connect(int port) {
  // The receive and send time-outs make a silent server fail the test instead of hanging it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  // Makes a single send call. MSG_NOSIGNAL makes a closed peer give a failed return instead of a
  // SIGPIPE that would end the test process. A short send counts as failure.
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends until it closes (at most 1 MiB).
std::string ReadToEnd(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t n;
  // Stops at end of file, on an error or on the 10 s receive time-out set by Connect, or once 1
  // MiB (1048576 bytes) is held. The last read can take the total up to 4 KiB past that limit.
  while (answer.size() < (1 << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

// The whole answer to one request written by hand, so that nothing between
// the test and the server tidies up the path or the headers.
std::string RawAnswer(int port, const std::string& requestLine, const std::string& host = "127.0.0.1") {
  // An empty host sends no Host line at all. "Connection: close" makes the server end the
  // connection after answering, which is how ReadToEnd knows the answer is complete. Returns empty
  // on a failed connect or send.
  const int fd = Connect(port);
  if (fd < 0) return "";
  const std::string request =
      requestLine + "\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "Connection: close\r\n\r\n";
  const std::string answer = SendAll(fd, request) ? ReadToEnd(fd) : "";
  ::close(fd);
  return answer;
}

// The status code of one request written by hand, or -1.
int RawStatus(int port, const std::string& requestLine) {
  const std::string answer = RawAnswer(port, requestLine);
  // The code sits at bytes 9 to 11 of the status line; "HTTP/1.1 403 Forbidden" gives 403. An
  // answer shorter than 12 bytes, including no answer at all, gives -1.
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
    // Two symlinks in the site: "leaving" points to a file outside it, and "inside" is a relative
    // link to lib/a.jar. The serve tests expect 403 for the first and 200 for the second.
    fs::create_symlink(dir / "secret.txt", site / "leaving");
    fs::create_symlink("lib/a.jar", site / "inside");
  }

  // A stale nonce in the file must never reach a client.
  const std::string descriptor =
      "<vorn-launch-descriptor app='web' nonce=\"0000000000000000\">\n"
      "  <file name=\"lib/a.jar\" size=\"9\" sha1=\"x\"/>\n</vorn-launch-descriptor>\n";

  // Starts `serve` on the site with `d.xml`; the base URL, or empty.
  std::string Start(std::unique_ptr<TServeProcess>& server, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {kTool, "serve", "--descriptor", dir / "d.xml", "--key", kKey};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(site.Path());
    server = std::make_unique<TServeProcess>(argv, dir / "serve.log");
    const std::string first = server->FirstLine();
    if (first.rfind("serving http://127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << first << ReadWholeFile(dir / "serve.log");
      return "";
    }
    return first.substr(8);
  }
  static int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  // Fetches through the launcher's own HTTP client with the headers a launcher sends. The nonce
  // header is added only when a nonce is given.
  static std::string Fetch(const std::string& url, const std::string* nonce = nullptr) {
    THttpClient http;
    http.AddHeader("Vorn-Launcher", "1.1.17.0");
    http.AddHeader("Vorn-Platform", "linux64");
    if (nonce) http.AddHeader("Vorn-Nonce", *nonce);
    return http.Get(url);
  }
};

TEST_F(ServeTest, EverySignedTextCarriesASaltOfTheServersOwnThatTheLauncherAccepts) {
  // A salt in the publisher's file, as a client would wish to choose it.
  std::string salted = descriptor;
  // Puts the attribute directly after the root element's name, before app and nonce.
  const size_t root = salted.find("<vorn-launch-descriptor") + std::string("<vorn-launch-descriptor").size();
  salted.insert(root, " salt=\"00000000000000000000000000000000\"");
  WriteFile(dir / "d.xml", salted);
  TServeProcess server({kTool, "serve", "--descriptor", dir / "d.xml", "--key", kKey, "--port", "0", site.Path()},
                       dir / "serve.log");
  const std::string first = server.FirstLine();
  ASSERT_EQ(first.rfind("serving http://127.0.0.1:", 0), 0u) << first;
  const std::string url = first.substr(8) + "launch";

  // The same request twice, with a nonce and without: two signed texts.
  const std::string nonce = "0123456789ABCDEF";
  std::set<std::string> salts;
  // Four fetches: two with the same nonce and two without. Four distinct salts show that each
  // answer gets a fresh salt, not one per nonce or per file. Each salt must be 32 lowercase hex
  // digits, and none may equal the salt written in the file.
  for (const bool withNonce : {true, true, false, false}) {
    const std::string answer = withNonce ? Fetch(url, &nonce) : Fetch(url);
    const std::string salt = AttributeOf(answer, "vorn-launch-descriptor", "salt");
    EXPECT_EQ(salt.size(), 32u) << answer;
    EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos) << salt;
    salts.insert(salt);
    // Answers signed for a nonce are not loaded here; the replay check in the next test shows the
    // loader refusing a nonce it did not send.
    if (withNonce) continue;
    // Loaded and verified by the launcher's own loader, salt and all.
    WriteFile(dir / "answer.xml", answer);
    TDescriptor d(nullptr);
    EXPECT_EQ(Load(d, dir / "answer.xml"), dlsLoaded) << AllLines();
  }
  EXPECT_EQ(salts.size(), 4u);
  EXPECT_FALSE(salts.count("00000000000000000000000000000000"));
}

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

  // With d.xml empty, /launch fails, and the client reports that by throwing.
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
    // The loader compares the descriptor's nonce with its own and fails. The last log line must
    // begin with the mismatch message naming nonceA.
    EXPECT_EQ(Load(d, dir / "replayed.xml"), dlsFailed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("The Nonce does not much: " + nonceA + " != ", 0), 0u) << AllLines();
  }

  // No usable nonce: signed without the attribute, and still accepted.
  for (const std::string nonce : {"", "0123456789abcdef", "0123456789ABCDE", "0123456789ABCDEFF"}) {
    // Lowercase digits, 15 digits, 17 digits and no header at all are each refused as a nonce, so
    // as far as these cases show, only 16 uppercase hex digits count.
    SCOPED_TRACE("nonce \"" + nonce + "\"");
    const std::string answer = nonce.empty() ? Fetch(url + "launch") : Fetch(url + "launch", &nonce);
    bool present = true;
    // `present` starts out true, so a false afterwards shows that AttributeOf looked and found no
    // attribute.
    AttributeOf(answer, "vorn-launch-descriptor", "nonce", &present);
    EXPECT_FALSE(present) << answer;
    EXPECT_TRUE(Verifies(answer));
  }

  // A FIFO in the folder, which an open for reading would wait on.
  ASSERT_EQ(::mkfifo((site / "pipe").c_str(), 0644), 0);
  // The FIFO made above must not hold up later requests: the files still serve, and GET /pipe
  // below must come back 404 rather than hang.
  EXPECT_EQ(Fetch(url + "lib/a.jar"), "the a jar");
  EXPECT_EQ(Fetch(url + "lib/b.jar"), std::string(70000, 'b'));
  struct Case {
    const char* request;
    int status;
  };
  // Leaving the site by "..", by percent-encoded dots, or through a symlink gets 403, while a
  // symlink that stays inside is served. A folder, a FIFO or a missing file gets 404. Methods
  // other than GET and HEAD get 405.
  const Case cases[] = {
      {"GET /../secret.txt HTTP/1.1", 403},
      {"GET /%2e%2e/secret.txt HTTP/1.1", 403},
      {"GET /lib/../../secret.txt HTTP/1.1", 403},
      {"GET /leaving HTTP/1.1", 403},
      {"GET /inside HTTP/1.1", 200},
      {"GET /pipe HTTP/1.1", 404},
      {"GET /lib/missing.jar HTTP/1.1", 404},
      {"GET /lib HTTP/1.1", 404},
      {"HEAD /lib/a.jar HTTP/1.1", 200},
      {"POST /lib/a.jar HTTP/1.1", 405},
      {"DELETE /launch HTTP/1.1", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatus(port, c.request), c.status) << c.request;

  // SIGTERM with nothing in flight must give exit 0, and after that the log is complete and can be
  // read.
  EXPECT_EQ(server.Terminate(), 0);
  const std::string log = ReadWholeFile(dir / "serve.log");
  // The 500 line is the request made while d.xml was still empty; the 200 line is any later
  // successful one.
  for (const char* line : {"\"GET /launch HTTP/1.1\" 500 ", "\"GET /launch HTTP/1.1\" 200 ",
                           "\"GET /../secret.txt HTTP/1.1\" 403 ", "\"POST /lib/a.jar HTTP/1.1\" 405 "})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  // Combined log format, then the time taken.
  const std::regex combined(
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[A-Z]+ \S+ HTTP/1\.[01]" )"
      R"(\d{3} \d+ "[^"]*" "[^"]*" \d+\.\d{3})");
  // Only lines that start with the client address are access lines; the cap of 1000 bounds the
  // loop. Each one must match the combined format followed by the time taken, with three decimals.
  std::istringstream lines(log);
  int requests = 0;
  for (std::string line; std::getline(lines, line) && requests < 1000;) {
    if (line.rfind("127.0.0.1 ", 0) != 0) continue;
    ++requests;
    EXPECT_TRUE(std::regex_match(line, combined)) << line;
  }
  EXPECT_GE(requests, 10) << log;
}

TEST_F(ServeTest, ChangedDescriptorIsServedFromTheNextRequestAndHealthFollowsIt) {
  WriteFile(dir / "d.xml", descriptor);
  std::unique_ptr<TServeProcess> server;
  const std::string url = Start(server);
  ASSERT_FALSE(url.empty());
  // /healthz answers "ok\n" while the descriptor is usable.
  EXPECT_EQ(Fetch(url + "healthz"), "ok\n");

  // Rewritten in place and by rename, with the same size or not: each
  // edition is what the very next request gets.
  const std::string editions[] = {"wab", "wcd", "a longer name", "x"};
  for (size_t i = 0; i < std::size(editions); ++i) {
    SCOPED_TRACE(editions[i]);
    std::string text = descriptor;
    // Replaces the five characters 'web', with their quotes, by the edition in quotes.
    text.replace(text.find("'web'"), 5, "'" + editions[i] + "'");
    // Even editions truncate and rewrite the same file, and odd ones go through
    // WritePublishedFile. "wab" and "wcd" have the same length as "web", so the change must be
    // seen even when the file size stays the same.
    if (i % 2 == 0)
      std::ofstream(dir / "d.xml", std::ios::binary | std::ios::trunc) << text;
    else
      WritePublishedFile(dir / "d.xml", text);
    const std::string answer = Fetch(url + "launch");
    EXPECT_EQ(AttributeOf(answer, "vorn-launch-descriptor", "app"), editions[i]);
    EXPECT_TRUE(Verifies(answer));
  }

  // A broken descriptor takes the replica out of a load balancer's rotation
  // until it is mended.
  WriteFile(dir / "d.xml", "<not-a-descriptor/>");
  THttpClient http;
  // The client throws on the 503; the raw request shows the code, and /launch answers 500 until
  // the file is mended.
  EXPECT_THROW(http.Get(url + "healthz"), EHTTPClient);
  EXPECT_EQ(RawStatus(PortOf(url), "GET /healthz HTTP/1.1"), 503);
  EXPECT_EQ(RawStatus(PortOf(url), "GET /launch HTTP/1.1"), 500);
  WriteFile(dir / "d.xml", descriptor);
  EXPECT_EQ(Fetch(url + "healthz"), "ok\n");
  EXPECT_EQ(server->Terminate(), 0);
}

TEST_F(ServeTest, KeyIsReadOnceAndAgainOnSighup) {
  WriteFile(dir / "d.xml", descriptor);
  // Signs from a copy, so the test can replace the key file under the running server.
  fs::copy_file(kKey, dir / "key.pem");
  std::unique_ptr<TServeProcess> server;
  std::vector<std::string> argv = {kTool, "serve", "--descriptor", dir / "d.xml", "--key", dir / "key.pem", site.Path()};
  server = std::make_unique<TServeProcess>(argv, dir / "serve.log");
  const std::string first = server->FirstLine();
  ASSERT_EQ(first.rfind("serving http://", 0), 0u) << ReadWholeFile(dir / "serve.log");
  const std::string url = first.substr(8);

  // Another key in the file: not read until the server is told.
  const std::string other = kKeys + "/rsa4096-fixed.pem";
  fs::copy_file(other, dir / "key.pem", fs::copy_options::overwrite_existing);
  // Still signed with the build key, because the file was read only once, at start.
  EXPECT_TRUE(Verifies(Fetch(url + "launch")));

  server->Signal(SIGHUP);
  ASSERT_TRUE(WaitForFileText(dir / "serve.log", "reloaded the key", std::chrono::seconds(5)))
      << ReadWholeFile(dir / "serve.log");
  const std::string answer = Fetch(url + "launch");
  const TSigningKey otherKey(other);
  // After SIGHUP the answer no longer verifies with the build key but does verify with the other
  // key's modulus and exponent.
  EXPECT_FALSE(Verifies(answer));
  EXPECT_TRUE(VerifySignatureWith(DescriptorDigestHex(answer), AttributeOf(answer, "signature", "value"),
                                  otherKey.Modulus(), otherKey.Exponent()));

  // No usable key at the path on SIGHUP: the one in use stays, with a
  // line that says why, and nothing waits on what stands there.
  struct {
    const char* Name;
    std::function<void(const std::string&)> Make;
    const char* Says;
  } broken[] = {
      {"garbage", [](const std::string& p) { WriteFile(p, "not a key"); }, "is not an RSA private key"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "is not a regular file"},
  };
  // The log's text past `from` holds `text` within five seconds.
  const auto loggedAfter = [&](size_t from, const std::string& text) {
    // Searches only past `from`, the log's size before the signal, so a line from an earlier round
    // cannot satisfy it. Polls every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadWholeFile(dir / "serve.log").find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  for (const auto& row : broken) {
    SCOPED_TRACE(row.Name);
    // remove_all is needed because the previous row may have left a FIFO or a folder at this path.
    fs::remove_all(dir / "key.pem");
    row.Make(dir / "key.pem");
    const size_t seen = ReadWholeFile(dir / "serve.log").size();
    server->Signal(SIGHUP);
    EXPECT_TRUE(loggedAfter(seen, "kept the previous key: \"" + (dir / "key.pem") + "\" " + row.Says))
        << ReadWholeFile(dir / "serve.log").substr(seen);
    // The other key, loaded by the last good reload, must still be the one signing.
    const std::string still = Fetch(url + "launch");
    EXPECT_TRUE(VerifySignatureWith(DescriptorDigestHex(still), AttributeOf(still, "signature", "value"),
                                    otherKey.Modulus(), otherKey.Exponent()));
  }
  // Then a valid key again: signed with it, and SIGTERM still stops.
  fs::remove_all(dir / "key.pem");
  fs::copy_file(kKey, dir / "key.pem");
  const size_t seen = ReadWholeFile(dir / "serve.log").size();
  server->Signal(SIGHUP);
  EXPECT_TRUE(loggedAfter(seen, "reloaded the key")) << ReadWholeFile(dir / "serve.log").substr(seen);
  EXPECT_TRUE(Verifies(Fetch(url + "launch")));
  EXPECT_EQ(server->Terminate(), 0);
}

TEST_F(ServeTest, ConcurrentRequestsEachGetTheirOwnNonceSigned) {
  WriteFile(dir / "d.xml", descriptor);
  std::unique_ptr<TServeProcess> server;
  const std::string url = Start(server, {"--threads", "3"});
  ASSERT_FALSE(url.empty());
  // Eight client threads send six requests each to a server with three threads, 48 requests in
  // all. Each thread writes only its own vector, so no lock is needed. A thrown error is stored as
  // text and then fails the nonce and signature checks.
  constexpr int kClients = 8, kEach = 6;
  std::vector<std::vector<std::string>> answers(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        char nonce[17];
        // 16 uppercase hex digits: the high half differs for each client and the low half is `i`,
        // so all 48 nonces differ. The array holds 16 digits plus the terminating null.
        std::snprintf(nonce, sizeof nonce, "%08X%08X", 0xC0FFEE00u + static_cast<unsigned>(c), static_cast<unsigned>(i));
        const std::string value = nonce;
        try {
          answers[c].push_back(value + "|" + Fetch(url + "launch", &value));
        } catch (const std::exception& e) {
          answers[c].push_back(value + "|" + e.what());
        }
      }
    });
  for (auto& t : clients) t.join();
  for (const auto& list : answers) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kEach));
    for (const auto& entry : list) {
      // The nonce takes the first 16 characters, '|' is at index 16, and the answer starts at
      // index 17.
      const std::string nonce = entry.substr(0, 16), answer = entry.substr(17);
      EXPECT_EQ(AttributeOf(answer, "vorn-launch-descriptor", "nonce"), nonce) << answer;
      EXPECT_TRUE(Verifies(answer)) << nonce;
    }
  }
  EXPECT_EQ(server->Terminate(), 0);
}

TEST_F(ServeTest, SigtermLetsTheRequestInFlightFinishAndExitsZero) {
  WriteFile(dir / "d.xml", descriptor);
  std::unique_ptr<TServeProcess> server;
  const std::string url = Start(server, {"--threads", "1"});
  ASSERT_FALSE(url.empty());
  const int port = PortOf(url);
  // Half a request: the server has taken the connection and waits for the
  // rest when the signal comes.
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /launch HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The first pause lets the single server thread take the connection before the signal; the
  // second gives the listener time to close. A new connect must then fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Connect(port), -1) << "still accepting after SIGTERM";
  // Finishes the request after SIGTERM. The answer must still be a complete 200 with the
  // descriptor signed for this nonce.
  ASSERT_TRUE(SendAll(fd, "Vorn-Nonce: 00000000DEADBEEF\r\nConnection: close\r\n\r\n"));
  const std::string answer = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(AttributeOf(body, "vorn-launch-descriptor", "nonce"), "00000000DEADBEEF");
  EXPECT_TRUE(Verifies(body));
  // Wait, not Terminate, because SIGTERM was already sent. The request that finished lets the exit
  // status be 0.
  EXPECT_EQ(server->Wait(), 0) << ReadWholeFile(dir / "serve.log");

  // A client that never finishes its request holds the stop 5 s at most.
  std::unique_ptr<TServeProcess> second;
  const std::string url2 = Start(second, {"--threads", "1"});
  ASSERT_FALSE(url2.empty());
  const int idle = Connect(PortOf(url2));
  ASSERT_GE(idle, 0);
  // A request line with no blank line after it, so the server keeps waiting for the rest of the
  // request.
  ASSERT_TRUE(SendAll(idle, "GET /launch HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->Terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(idle);
}

TEST_F(ServeTest, SigtermThatDropsARequestSaysSoAndExitsNonZero) {
  WriteFile(dir / "d.xml", descriptor);
  // Far more than the socket buffers hold: its answer stays in flight while
  // the client reads nothing.
  WriteFile(site / "big.bin", std::string(size_t{64} << 20, 'x'));
  std::unique_ptr<TServeProcess> server;
  const std::string url = Start(server, {"--threads", "1"});
  ASSERT_FALSE(url.empty());
  const int fd = Connect(PortOf(url));
  ASSERT_GE(fd, 0);
  // The client sends the request and then reads nothing, so the single server thread is still
  // writing big.bin when SIGTERM comes. The expected result is that it drops the request after 5
  // s, logs that, and exits with 1.
  ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Terminate(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(ReadWholeFile(dir / "serve.log").find("vorn-publish: 1 request still running after 5 s is dropped"),
            std::string::npos)
      << ReadWholeFile(dir / "serve.log");
  ::close(fd);
}

TEST_F(ServeTest, RootAnswersTheLaunchPageUnlessTheFolderHasItsOwn) {
  WriteFile(dir / "d.xml", descriptor);
  WriteFile(site / "apps/web/web.vorn-package", "a package");
  TServeProcess server({kTool, "serve", "--descriptor", dir / "d.xml", "--key", kKey, "--descriptor-path",
                        "/apps/web/launch", site.Path()},
                       dir / "serve.log");
  // Starts the server by hand so --descriptor-path can be given. The prefix is cut off without a
  // check, so the assertion below checks what remains instead.
  const std::string url = server.FirstLine().substr(8);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);

  // With Host set to the address and port, the page must be uncached UTF-8 HTML titled with the
  // app's name. Its button must link to the descriptor path, and it must offer the one package
  // beside the descriptor by its path in the site.
  const std::string page = RawAnswer(port, "GET / HTTP/1.1", hostPort);
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page;
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>web</h1>"), std::string::npos) << page;
  EXPECT_EQ(ButtonLink(page), "vorn-launcher://" + hostPort + "/apps/web/launch");
  EXPECT_NE(page.find("href=\"/apps/web/web.vorn-package\""), std::string::npos) << page;
  ExpectSelfContained(page);

  // The link names the host the browser asked for; a Host header that is no
  // host name gives way to the address the request came in on.
  struct Case {
    const char* host;
    std::string link;
  };
  // A bracketed IPv6 host is kept as it is. A Host with markup in it, or no Host line at all,
  // falls back to the address and port the request came in on. No script text may reach the page.
  const Case cases[] = {
      {"launch.example.org:8080", "vorn-launcher://launch.example.org:8080/apps/web/launch"},
      {"[::1]:8080", "vorn-launcher://[::1]:8080/apps/web/launch"},
      {"x\"><script>alert(1)</script>", "vorn-launcher://" + hostPort + "/apps/web/launch"},
      {"", "vorn-launcher://" + hostPort + "/apps/web/launch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string answer = RawAnswer(port, "GET / HTTP/1.1", c.host);
    EXPECT_EQ(ButtonLink(answer), c.link) << answer;
    EXPECT_EQ(answer.find("<script"), std::string::npos) << answer;
  }

  // A second package beside the descriptor: which one to offer is unclear,
  // so none is.
  WriteFile(site / "apps/web/old.vorn-package", "an old package");
  EXPECT_EQ(RawAnswer(port, "GET / HTTP/1.1", hostPort).find(".vorn-package\""), std::string::npos);

  // An index.html in the site is served as it is, in place of the generated page.
  WriteFile(site / "index.html", "the publisher's own page");
  const std::string own = RawAnswer(port, "GET / HTTP/1.1", hostPort);
  EXPECT_EQ(own.substr(own.find("\r\n\r\n") + 4), "the publisher's own page") << own;
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
