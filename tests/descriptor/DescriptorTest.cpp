// The descriptor document, its signed text and signature, and the loader
// reading local descriptor files.
#include "descriptor/Descriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PublicKey.h"
#include "descriptor/SignedText.h"
#include "descriptor/uBigNum.h"
#include "tests/support/AppFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestHttpServer.h"
#include "tools/publish/Publisher.h"

namespace {

// The signed documents below pass Verifies only when this key pairs with the public key that
// VerifySignature checks against.
const std::string kKey = VORN_DEV_PRIVATE_KEY;

// Signs with the publisher's own SignDocument, so these tests check the loader against what the
// publishing tool writes.
std::string Signed(const std::string& document) { return SignDocument(document, kKey); }

bool Verifies(const std::string& document) {
  TSha1 digest;
  std::string signature;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes& a) {
    // Keeping the signature element out of the digest is what lets it sit anywhere in the document
    // without breaking the signature.
    if (name == "signature")
      signature = a.GetValue("value");
    else
      DigestStartTag(digest, name, a);
  };
  reader.Parse(document);
  return VerifySignature(digest.FinalHex(), signature);
}

// The signature element of a signed document, to move it around.
std::string SignatureElement(const std::string& document) {
  // Takes the first "<signature" up to and including the next "/>", the +2 keeping the closing two
  // characters. The element must be present and self-closing, as SignDocument writes it.
  const size_t at = document.find("<signature");
  return document.substr(at, document.find("/>", at) + 2 - at);
}

// Removes only the first occurrence. The piece must be present, or erase throws std::out_of_range
// on npos.
std::string Without(std::string text, const std::string& piece) {
  text.erase(text.find(piece), piece.size());
  return text;
}

// Replaces only the first occurrence. A missing piece fails the test with the piece named and
// returns the text unchanged, so a case whose edit silently misses cannot pass as the unchanged
// document.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Signed text is each tag name followed by its attribute names and values, with no separators.
// Here "app" sorts before "version", giving "vorn-launch-descriptor" + "app" "x" + "version" "1",
// then "file" "name" "a" "size" "1". The signature tag is skipped.
TEST(SignedTextTest, ExampleDocumentGivesTheseBytes) {
  std::string text;
  TStartTagReader reader;
  reader.OnStartElement = [&](TStartTagReader*, const std::string&, const std::string& name, const std::string&,
                              const TXmlAttributes& a) {
    if (name != "signature") text += SignedTextOfStartTag(name, a);
  };
  reader.Parse(R"(<vorn-launch-descriptor version="1" app="x"><file name="a" size="1"/><signature value="5"/></vorn-launch-descriptor>)");
  EXPECT_EQ(text, "vorn-launch-descriptorappxversion1filenameasize1");
}

// With empty values only names show. Upper-cased, "Zeta" becomes "ZETA" and sorts after "VERSION",
// and '_' (0x5F) sorts after 'Z' (0x5A), so "_x" comes last. "unpackJreIf" as "UNPACKJREIF" falls
// between "SIZE" and "VERSION".
TEST(SignedTextTest, AttributesAreOrderedByUpperCasedName) {
  TXmlAttributes a;
  for (const char* name : {"version", "unpackJreIf", "app", "Zeta", "sha1", "_x", "size"}) a.Add(name, "");
  EXPECT_EQ(SignedTextOfStartTag("t", a), "tappsha1sizeunpackJreIfversionZeta_x");
}

class SignatureTest : public ::testing::Test {
protected:
  // The XML declaration, the empty nonce and the entity reference are each the subject of one case
  // below.
  const std::string original =
      "<?xml version=\"1.0\"?>\n"
      "<vorn-launch-descriptor version=\"1.0\" app=\"demo\" base=\"http://h/app\" nonce=\"\">\n"
      "  <file name=\"lib/a.jar\" size=\"10\" sha1=\"aa\"/>\n"
      "  <file name=\"lib/b.jar\" size=\"20\" sha1=\"bb\"/>\n"
      "  <arg value=\"-Dx=&amp;1\"/>\n"
      "</vorn-launch-descriptor>\n";
  std::string doc = Signed(original);
};

// Every accepted edit leaves the sequence of start-tag names and attribute name/value pairs as it
// was. Quoting, spacing, comments, text, end tags and the signature's position are outside the
// signed text. Leading zeros leave the signature's number the same.
TEST_F(SignatureTest, AcceptWhatDoesNotChangeTheSignedText) {
  const std::string sig = SignatureElement(doc);
  struct Case {
    const char* name;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"as signed", doc},
      {"attributes reordered", Replace(doc, "name=\"lib/a.jar\" size=\"10\"", "size=\"10\" name=\"lib/a.jar\"")},
      {"single quotes", Replace(doc, "app=\"demo\"", "app='demo'")},
      {"white space inside tags", Replace(doc, "<file name=\"lib/b.jar\"", "<file \n\t name = \"lib/b.jar\"")},
      {"comment and text added", Replace(doc, "<arg", "<!-- <file name='x'/> --> some text <arg")},
      {"signature moved first", Replace(Without(doc, sig), "<file name=\"lib/a.jar\"", sig + "<file name=\"lib/a.jar\"")},
      {"element closed with an end tag", Replace(doc, "sha1=\"bb\"/>", "sha1=\"bb\"></file>")},
      {"leading zeros on the signature", Replace(doc, "<signature value=\"", "<signature value=\"000")},
  };
  for (const auto& c : cases) EXPECT_TRUE(Verifies(c.document)) << c.name;
}

// Every rejected edit changes the signed text. Attribute names stay case-sensitive even though
// they are ordered by their upper-cased form. An empty attribute still adds its name. Start tags
// count in document order, so moving one element fails. The reference "&amp;1" and a bare "&1" are
// not interchangeable.
TEST_F(SignatureTest, RejectWhatChangesTheSignedText) {
  const std::string sig = SignatureElement(doc);
  struct Case {
    const char* name;
    std::string document;
  };
  const std::vector<Case> cases = {
      {"value changed", Replace(doc, "size=\"20\"", "size=\"21\"")},
      {"empty attribute added", Replace(doc, "<arg value", "<arg x=\"\" value")},
      {"attribute renamed", Replace(doc, "app=\"demo\"", "App=\"demo\"")},
      {"element added", Replace(doc, "<arg", "<extra/><arg")},
      {"elements reordered",
       Replace(Without(doc, "<file name=\"lib/a.jar\" size=\"10\" sha1=\"aa\"/>"), "</vorn-launch",
               "<file name=\"lib/a.jar\" size=\"10\" sha1=\"aa\"/></vorn-launch")},
      {"entity reference resolved", Replace(doc, "&amp;1", "&1")},
      {"empty nonce removed", Replace(doc, " nonce=\"\"", "")},
      {"no signature element", Without(doc, sig)},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verifies(c.document)) << c.name;
}

// Verification works modulo the public modulus, so s and s + n are the same value to it. This pins
// that a signature larger than the modulus is not refused on its size alone.
TEST_F(SignatureTest, SignaturePlusTheModulusStillVerifies) {
  const std::string hex = DescriptorDigestHex(doc);
  // 18 is the length of the text `<signature value="`, so `at` points at the first digit.
  const size_t at = doc.find("<signature value=\"") + 18;
  const std::string signature = doc.substr(at, doc.find('"', at) - at);
  TBigNum sum, modulus;
  sum.FromDecimal(signature);
  modulus.FromDecimal(kPublicModulus);
  sum.Add(modulus);
  // Back to decimal through repeated division: TBigNum has no printer.
  std::string decimal;
  TBigNum ten(10u);
  // DivMod leaves the quotient in sum and the remainder in digit, and each remainder is prepended.
  // For example, 123 gives 3 (sum 12), then 2 (sum 1), then 1 (sum 0), which reads "123".
  while (!sum.IsZero()) {
    TBigNum digit;
    sum.DivMod(ten, &digit);
    // The remainder of a division by ten fits in limb 0 and is below 10, so it maps to a single
    // character.
    decimal.insert(decimal.begin(), static_cast<char>('0' + digit.GetLimb(0)));
  }
  EXPECT_TRUE(VerifySignature(hex, decimal));
  EXPECT_FALSE(VerifySignature(hex, ""));
}

class LoaderTest : public AppFixture {
protected:
  // Loads `location` and returns the state, or -1 when no event came.
  int Load(TDescriptor& d, const std::string& location) {
    // -1 is not a load state, so it marks "no event yet" for PumpUntil.
    int state = -1;
    d.OnLoaded = [&](TComponent* sender, TDescriptorLoadedState s) {
      EXPECT_EQ(sender, &d);
      state = s;
    };
    d.Location = location;
    d.Start();
    // PumpUntil runs main-thread work, which is where the event is delivered; on failure every
    // logged line is printed.
    EXPECT_TRUE(PumpUntil([&] { return state != -1; })) << AllLines();
    // Pumping a little longer lets any late line or second event arrive. A late line then breaks
    // the exact line lists below, and a second event would overwrite the returned state.
    PumpFor(std::chrono::milliseconds(20));
    return state;
  }
  std::string Write(const std::string& name, const std::string& text) {
    // Binary mode writes the text byte for byte. The full path is returned for use as the
    // location.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
  TempDir dir;
};

TEST_F(LoaderTest, LocalSignedDescriptorFillsTheFields) {
  const std::string path = Write("d.xml", Signed(
      "<vorn-launch-descriptor version=\"1.0\" app=\"demo\" base=\"http://h/b\" platform=\"linux64\" "
      "destination=\"${CacheDir}/tools\\x\" optimistic=\"TRUE\">"
      "<file name=\"lib\\a.jar\" size=\"10\" sha1=\"aa\" chmod=\"+x\" unpackJreIf=\"linux64\"/>"
      "<file name=\"b.jar\" size=\"20\" sha1=\"bb\"/>"
      "<launch path=\"\\jre\\bin\\java\"/><arg value=\"-Dhome=${BASEDIR}/lib\"/><arg value=\"\"/>"
      "</vorn-launch-descriptor>"));
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, path), dlsLoaded) << AllLines();
  // The cache directory may end in a separator; it is trimmed before "/tools/x" is appended, and
  // backslashes in the destination become slashes.
  const std::string dest = TrimPathSeparators(GetCacheDir()) + "/tools/x";
  EXPECT_EQ(d.Destination, dest);
  EXPECT_EQ(d.App, "demo");
  EXPECT_EQ(d.Base, "http://h/b");
  // Optimistic stays false despite "TRUE" because the listed files are not at the destination; the
  // optimistic test covers the true case.
  EXPECT_FALSE(d.Optimistic);
  // TotalSize is the sum of the file sizes: 10 + 20 = 30.
  EXPECT_EQ(d.TotalSize, 30);
  ASSERT_EQ(d.FileCount(), 2);
  EXPECT_EQ(d.FileAt(0)->Name, "lib/a.jar");
  EXPECT_EQ(d.FileAt(0)->Chmod, "+x");
  EXPECT_EQ(d.FileAt(0)->UnpackJreIf, "linux64");
  EXPECT_FALSE(d.FileAt(1)->Picked);
  EXPECT_EQ(d.LaunchPath, "/jre/bin/java");
  // ${BASEDIR} is matched whatever its case and replaced by the destination. An empty argument is
  // kept as an element.
  EXPECT_EQ(d.Args, (std::vector<std::string>{"-Dhome=" + dest + "/lib", ""}));
  // A successful local load logs exactly these three lines.
  EXPECT_EQ(lines, (std::vector<std::string>{"Loading Descriptor: " + path,
                                             "Descriptor is loaded and the signature is verified.",
                                             "Destination: " + dest}));
}

TEST_F(LoaderTest, RelativeDestinationIsTakenFromTheWorkingDirectory) {
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, Write("d.xml", Signed("<vorn-launch-descriptor destination=\"rel\\app\">"
                                           "<arg value=\"-Dh=${baseDir}/lib\"/></vorn-launch-descriptor>"))),
            dlsLoaded)
      << AllLines();
  // A relative destination is joined to the working directory, with "rel\app" becoming "rel/app",
  // and ${baseDir} expands to that result.
  const std::string expected = std::filesystem::current_path().string() + "/rel/app";
  EXPECT_EQ(d.Destination, expected);
  EXPECT_EQ(d.Args, std::vector<std::string>{"-Dh=" + expected + "/lib"});
}

TEST_F(LoaderTest, BareRootFallsBackToTheCacheDirectory) {
  TDescriptor d(nullptr);
  // The arg comes before the root element, and the signed text still verifies.
  ASSERT_EQ(Load(d, Write("d.xml", Signed("<arg value=\"${baseDir}x\"/><vorn-launch-descriptor></vorn-launch-descriptor>"))),
            dlsLoaded);
  EXPECT_EQ(d.Destination, GetCacheDir());
  // ${baseDir} in that arg expands to nothing, while Destination still falls back to the cache
  // directory.
  EXPECT_EQ(d.Args, std::vector<std::string>{"x"});
  EXPECT_TRUE(d.App.empty() && d.Base.empty() && d.Version.empty() && d.Nonce.empty());
}

TEST_F(LoaderTest, RejectUnusableDocumentsWithOneLineAndAFailedEvent) {
  struct Case {
    const char* name;
    std::string document;
    std::string line;  // the last line logged
  };
  // The root has no end tag here; each case completes it or leaves it open.
  const std::string root = "<vorn-launch-descriptor app=\"a\">";
  // The version and origin cases are unsigned, yet their own fatal line, not the signature line,
  // is what ends the load.
  const std::vector<Case> cases = {
      {"size with a unit", Signed(root + "<file name=\"a\" size=\"12kb\"/></vorn-launch-descriptor>"),
       "FATAL: EConvertError - \"12kb\" is an invalid integer"},
      {"size missing", Signed(root + "<file name=\"a\"/></vorn-launch-descriptor>"),
       "FATAL: EConvertError - \"\" is an invalid integer"},
      {"unterminated tag", root + "<file name=\"a\"", ""},
      {"unsigned", root + "</vorn-launch-descriptor>", "The Vorn digital signature does not match."},
      {"tampered", Replace(Signed(root + "</vorn-launch-descriptor>"), "app=\"a\"", "app=\"b\""),
       "The Vorn digital signature does not match."},
      {"newer launcher required", "<vorn-launch-descriptor version=\"99.0\"/>",
       "FATAL: Please update Vorn Launcher with a new version. Required v99.0 or later."},
      {"origin is a package", "<vorn-launch-descriptor origin=\"/x/app.vorn-package\"/>",
       "FATAL: Exception - Unexpected URL Type: utPackage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    TDescriptor d(nullptr);
    // Every case overwrites the same bad.xml on a fresh descriptor, with the log cleared first.
    EXPECT_EQ(Load(d, Write("bad.xml", c.document)), dlsFailed);
    ASSERT_FALSE(lines.empty());
    // An XML read error is matched by its prefix only, since the reader's message is not pinned
    // here.
    if (c.line.empty())
      EXPECT_EQ(lines.back().rfind("FATAL: EXmlReadError - ", 0), 0u) << lines.back();
    else
      EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(LoaderTest, MissingFileAndDirectoryFailWithTheFileError) {
  // A missing path and a directory both end after exactly the loading line and one fatal exception
  // line. Only the "FATAL: E" prefix is checked, because the exception class is not pinned.
  for (const std::string& location : {dir / "none.xml", dir.Path()}) {
    SCOPED_TRACE(location);
    lines.clear();
    TDescriptor d(nullptr);
    EXPECT_EQ(Load(d, location), dlsFailed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("FATAL: E", 0), 0u) << lines[1];
  }
}

TEST_F(LoaderTest, VersionsOfTheLauncherAgainstTheDocument) {
  struct Case {
    std::string required;
    bool update;
  };
  // This build is 1.1.17.0.
  for (const auto& c : std::vector<Case>{{"1.1", false}, {"1.1.17.0", false}, {"1.1.17.1", true},
                                         {"1.2", true}, {"1.1.9", false}, {"1.1.17b", true}}) {
    SCOPED_TRACE(c.required);
    lines.clear();
    TDescriptor d(nullptr);
    const int state = Load(d, Write("v.xml", Signed("<vorn-launch-descriptor version=\"" + c.required + "\"/>")));
    EXPECT_EQ(state, c.update ? dlsFailed : dlsLoaded);
    EXPECT_EQ(Logged("FATAL: Please update Vorn Launcher with a new version. Required v" + c.required + " or later."),
              c.update);
  }
}

TEST_F(LoaderTest, LocalOriginIsFollowedAndOnlyTheLastDocumentDecides) {
  // Following the origin replaces every field with those of the last document, including Location.
  const std::string live = Write("live.xml", Signed("<vorn-launch-descriptor app=\"live\"/>"));
  // The pointing document is neither signed nor of a version this launcher knows.
  const std::string pointer = Write("pointer.xml", "<vorn-launch-descriptor app=\"old\" origin=\"" + live + "\"/>");
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, pointer), dlsLoaded) << AllLines();
  EXPECT_EQ(d.App, "live");
  EXPECT_EQ(d.Location, live);
  EXPECT_TRUE(Logged("Loading Descriptor: " + pointer));
  EXPECT_TRUE(Logged("Loading Descriptor: " + live));
}

// a.xml and b.xml point at each other, so only a limit on the number of hops can end the load.
TEST_F(LoaderTest, OriginLoopEndsWithAFatalLine) {
  const std::string a = dir / "a.xml", b = dir / "b.xml";
  Write("a.xml", "<vorn-launch-descriptor origin=\"" + b + "\"/>");
  Write("b.xml", "<vorn-launch-descriptor origin=\"" + a + "\"/>");
  TDescriptor d(nullptr);
  EXPECT_EQ(Load(d, a), dlsFailed);
  EXPECT_EQ(lines.back().rfind("FATAL: Too many local descriptors point on to an origin", 0), 0u) << lines.back();
}

// The file holds exactly 10 bytes. A listed file that is missing, or whose size differs, turns the
// optimistic run off. An empty list counts as every file in place.
TEST_F(LoaderTest, OptimisticRunOnlyWhenEveryFileIsInPlaceWithItsSize) {
  std::filesystem::create_directories(dir / "app/lib");
  std::ofstream(dir / "app/lib/a.jar") << "0123456789";
  struct Case {
    const char* name;
    std::string files;
    bool optimistic;
  };
  const std::vector<Case> cases = {
      {"all present", "<file name=\"lib/a.jar\" size=\"10\"/>", true},
      {"no files", "", true},
      {"other size", "<file name=\"lib/a.jar\" size=\"11\"/>", false},
      {"one missing", "<file name=\"lib/a.jar\" size=\"10\"/><file name=\"b\" size=\"1\"/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    TDescriptor d(nullptr);
    // The destination is dir/app, so "lib/a.jar" resolves to the file written above.
    const std::string doc = "<vorn-launch-descriptor optimistic=\"true\" destination=\"" + (dir / "app") + "\">" +
                            c.files + "</vorn-launch-descriptor>";
    EXPECT_EQ(Load(d, Write("o.xml", Signed(doc))), dlsLoaded);
    EXPECT_EQ(d.Optimistic, c.optimistic);
    EXPECT_EQ(Logged("All files found and sizes verified. Run optimistically."), c.optimistic);
  }
}

TEST_F(LoaderTest, FiringFromAWorkerThreadIsRefused) {
  TDescriptor d(nullptr);
  std::string message;
  // The exception is caught inside the thread body, so its message can be read after WaitFor.
  TUniversalThread worker([&] {
    try {
      d.FireLoadedEventSynchronized(dlsLoaded);
    } catch (const std::exception& e) {
      message = e.what();
    }
  });
  worker.Start();
  worker.WaitFor();
  // The refusal names the class of the calling thread.
  EXPECT_EQ(message, "Not the Main Thread: TUniversalThread");
}


// The fetch protocol against a real server on 127.0.0.1.
class FetchTest : public LoaderTest {
protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // A proxy of the machine must not reroute loopback requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
  // A descriptor server that echoes each request's nonce, signed afresh.
  void ServeSignedEcho(TTestHttpServer& server, const std::string& path) {
    // The document is signed per request with the nonce from that request's Vorn-Nonce header, so
    // both the signature and the nonce check pass.
    server.Route(path, [](const TTestHttpRequest& r) {
      return TTestHttpResponse::Ok(Signed("<vorn-launch-descriptor app=\"web\" nonce=\"" + r.Header("Vorn-Nonce") + "\"/>"));
    });
  }
};

TEST_F(FetchTest, RequestCarriesTheThreeHeadersAndTheEchoedNoncePasses) {
  TTestHttpServer server;
  // The route holds the expanded version, so the request matches only if ${version} in the
  // location is replaced.
  ServeSignedEcho(server, "/app/launch?v=" + GetVersion());
  TDescriptor d(nullptr);
  // The upper-case scheme is fetched over plain HTTP from the host and port that follow it.
  const std::string location = "VORN-LAUNCHER://127.0.0.1:" + std::to_string(server.Port()) + "/app/launch?v=${version}";
  ASSERT_EQ(Load(d, location), dlsLoaded) << AllLines();
  EXPECT_EQ(d.App, "web");
  ASSERT_EQ(server.RequestCount(), 1u);
  const TTestHttpRequest r = server.Requests()[0];
  EXPECT_EQ(r.Header("Vorn-Launcher"), "1.1.17.0");
  EXPECT_EQ(r.Header("Vorn-Platform"), GetPlatform());
  const std::string nonce = r.Header("Vorn-Nonce");
  // 16 upper-case hex digits make 64 bits. A first digit of at most 7 leaves the top bit clear, so
  // the value is below 2^63.
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos) << nonce;
  EXPECT_LE(nonce[0], '7') << "the nonce is below 2^63";
  // The log keeps the location as given, with ${version} not expanded.
  EXPECT_EQ(lines.front(), "Loading Descriptor: " + location);
}

TEST_F(FetchTest, ReplayedDocumentFailsTheNonceCheck) {
  TTestHttpServer server;
  // The nonce is fixed and signed once, as a replayed answer would be.
  const std::string replay = Signed("<vorn-launch-descriptor app=\"web\" nonce=\"0123456789ABCDEF\"/>");
  server.Route("/launch", TTestHttpResponse::Ok(replay));
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, server.Url("/launch")), dlsFailed);
  const std::string sent = server.Requests()[0].Header("Vorn-Nonce");
  // The signature is checked and logged as verified before the nonce comparison fails with
  // "received != sent".
  EXPECT_EQ(lines.back(), "The Nonce does not much: 0123456789ABCDEF != " + sent);
  EXPECT_TRUE(Logged("Descriptor is loaded and the signature is verified."));
}

TEST_F(FetchTest, EveryRequestGetsItsOwnNonce) {
  TTestHttpServer server;
  ServeSignedEcho(server, "/launch");
  // Two loads against the same echo server must send different nonces.
  for (int i = 0; i < 2; ++i) {
    TDescriptor d(nullptr);
    ASSERT_EQ(Load(d, server.Url("/launch")), dlsLoaded);
  }
  const auto requests = server.Requests();
  EXPECT_NE(requests[0].Header("Vorn-Nonce"), requests[1].Header("Vorn-Nonce"));
}

TEST_F(FetchTest, RejectFailedFetchesWithTheClientsMessage) {
  TTestHttpServer server;
  TTestHttpServer tls(TTestHttpServer::TMode::Https);
  tls.Route("/launch", TTestHttpResponse::Ok("<vorn-launch-descriptor/>"));
  server.Route("/missing", TTestHttpResponse::WithStatus(404, "no"));
  server.Route("/moved", TTestHttpResponse::Redirect("/elsewhere"));
  server.Route("/silent", TTestHttpResponse::CloseWithoutAnswer());
  // With StallTimeout at 500 ms, the body's pauses end the load.
  server.Route("/stall", TTestHttpResponse::Stall(std::string(100, ' '), 10));
  // One byte over kMaxDocumentSize is enough to be refused.
  server.Route("/huge", TTestHttpResponse::Pattern(TDescriptor::kMaxDocumentSize + 1));
  struct Case {
    std::string location;
    std::string line;  // the expected last line, or its beginning when it ends in "*"
  };
  const std::vector<Case> cases = {
      {server.Url("/missing"), "FATAL: EHTTPClient - Unexpected response status code: 404"},
      {server.Url("/moved"), "FATAL: EHTTPClient - Unexpected response status code: 302"},
      {server.Url("/silent"), "FATAL: The Server is not responding: " + server.Url("/silent")},
      {"vorn-launcher://127.0.0.1:" + std::to_string(server.Port()) + "/silent",
       "FATAL: The Server is not responding: " + server.Url("/silent")},
      {server.Url("/stall"), "FATAL: EHTTPClient - *"},
      {server.Url("/huge"), "FATAL: EHTTPClient - *"},
      {tls.Url("/launch"), "FATAL: EHTTPClient - SSL*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    lines.clear();
    TDescriptor d(nullptr);
    d.StallTimeout = std::chrono::milliseconds(500);
    EXPECT_EQ(Load(d, c.location), dlsFailed);
    ASSERT_FALSE(lines.empty());
    if (c.line.back() == '*')
      EXPECT_EQ(lines.back().rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << lines.back();
    else
      EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(FetchTest, FetchedDocumentNamingAnOriginIsUsedAsItIs) {
  TTestHttpServer server;
  server.Route("/launch", [](const TTestHttpRequest& r) {
    // Port 1 would not answer, but the request count shows the origin of a fetched document is not
    // followed at all.
    return TTestHttpResponse::Ok(Signed("<vorn-launch-descriptor app=\"here\" origin=\"http://127.0.0.1:1/other\" nonce=\"" +
                                        r.Header("Vorn-Nonce") + "\"/>"));
  });
  TDescriptor d(nullptr);
  ASSERT_EQ(Load(d, server.Url("/launch")), dlsLoaded) << AllLines();
  EXPECT_EQ(d.App, "here");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(FetchTest, ReleaseDuringAFetchEndsItWithoutLineOrEvent) {
  TTestHttpServer server;
  server.Route("/stall", TTestHttpResponse::Stall(std::string(1000, ' '), 10));
  bool fired = false;
  {
    TDescriptor d(nullptr);
    d.OnLoaded = [&](TComponent*, TDescriptorLoadedState) { fired = true; };
    d.Location = server.Url("/stall");
    d.Start();
    // Waiting until the server holds the request makes the release happen in the middle of the
    // fetch.
    ASSERT_TRUE(PumpUntil([&] { return server.RequestCount() == 1; }));
  }  // the release asks the thread to end and waits for it
  // Pumping after the release catches any event or line posted to the main queue on the way out.
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(fired);
  EXPECT_EQ(lines, std::vector<std::string>{"Loading Descriptor: " + server.Url("/stall")});
}

// Answers a hostile or broken server can give before anything is verified.
// Each load runs in a process of its own under a generous wall-clock guard
// (and a memory cap where memory is the point) and must end with its line.
TEST(HostileAnswerTest, EachEndsWithinItsBoundAndWithItsLine) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  TTestHttpServer server;
  const std::string root = "<vorn-launch-descriptor app=\"a\">";
  // 9223372036854775807 is INT64_MAX, the largest size a signed 64-bit count can hold.
  const std::string maxSize = "9223372036854775807";
  std::string bomb = "<vorn-launch-descriptor destination=\"/" + std::string(1 << 20, 'd') + "\">";
  // 100000 copies of ${baseDir}, each expanding to a destination of more than 1 MiB, would come to
  // about 100 GiB. The 16777216-byte limit must stop the expansion long before that.
  for (int i = 0; i < 100000; ++i) bomb += "<arg value=\"${baseDir}\"/>";
  bomb += "</vorn-launch-descriptor>";
  struct Row {
    const char* name;
    TTestHttpResponse answer;
    int stallMs, deadlineMs, memoryMib;
    std::string line;  // expected among the lines; a final "*" matches any rest
  };
  // Sizes that add up past INT64_MAX are caught as a conversion error. In the drip row, the 5 s
  // stall timeout is longer than the 2 s deadline, so only the deadline can end the load. In the
  // silence row, the 1 s stall timeout does.
  const std::vector<Row> rows = {
      {"8 MiB signature", TTestHttpResponse::Ok(root + "<signature value=\"" + std::string(8 << 20, '7') + "\"/>"),
       60000, 120000, 1024, "The Vorn digital signature does not match."},
      {"${baseDir} bomb", TTestHttpResponse::Ok(bomb), 60000, 120000, 1024,
       "FATAL: Exception - The arguments expand to more than 16777216 bytes"},
      {"sizes overflow",
       TTestHttpResponse::Ok(root + "<file name=\"a\" size=\"" + maxSize + "\"/><file name=\"b\" size=\"" + maxSize +
                             "\"/></vorn-launch-descriptor>"),
       60000, 120000, 0, "FATAL: EConvertError - The file sizes add up to more than " + maxSize + " bytes"},
      {"negative size", TTestHttpResponse::Ok(root + "<file name=\"a\" size=\"-1\"/></vorn-launch-descriptor>"), 60000,
       120000, 0, "FATAL: EConvertError - \"-1\" is an invalid file size"},
      {"slow drip", TTestHttpResponse::Drip(root + std::string(10000, ' ') + "</vorn-launch-descriptor>",
                                            std::chrono::milliseconds(100)),
       5000, 2000, 0, "FATAL: EHTTPClient - The descriptor did not arrive within 2 seconds."},
      {"headers then silence", TTestHttpResponse::Stall(root + std::string(1000, ' '), 0), 1000, 120000, 0,
       "FATAL: EHTTPClient - *"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string path = "/hostile" + std::to_string(i);
    // Each row gets its own path, so no earlier route answers for it.
    server.Route(path, row.answer);
    TProgramOptions options;
    // This timeout is the wall-clock guard the probe relies on to bound its wait loop.
    options.timeout = std::chrono::seconds(60);
    const TProgramResult r = RunProgram({DESCRIPTOR_PROBE, server.Url(path), std::to_string(row.stallMs),
                                         std::to_string(row.deadlineMs), std::to_string(row.memoryMib)},
                                        options);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.errors;
    // The probe prints the state last; 1 is the failed state every row expects.
    EXPECT_NE(r.output.find("\nstate 1\n"), std::string::npos) << r.output.substr(0, 2000);
    const bool prefix = row.line.back() == '*';
    // An exact line gets "\n" appended, so it must end where the logged line ends; a "*" row
    // matches whatever follows its prefix.
    const std::string wanted = prefix ? row.line.substr(0, row.line.size() - 1) : row.line + "\n";
    // The leading "\n" makes the expected text start a line; the probe's first line is always the
    // loading line, so the expected one never comes first.
    EXPECT_NE(r.output.find("\n" + wanted), std::string::npos) << r.output.substr(0, 2000);
  }
}

}  // namespace
