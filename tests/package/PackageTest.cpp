// The package loader: the descriptor comes out of the archive into the
// process's own temporary directory; nothing else is taken out here.
#include "package/Package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "descriptor/Descriptor.h"
#include "tests/support/AppFixture.h"
#include "tests/support/RunProgram.h"

namespace fs = std::filesystem;

namespace {

class PackageTest : public AppFixture {
protected:
  // The function-local static keeps the directory alive until the process ends, after every test
  // has run. TEMP and TMP are removed so that TMPDIR alone decides where the loader's temporary
  // directory lands. tempRoot keeps that path so the first test can build the pattern its result
  // must match.
  static void SetUpTestSuite() {
    // The temporary directory is made once per process: give it a home of its own.
    static TempDir temp;
    ::setenv("TMPDIR", temp.Path().c_str(), 1);
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    tempRoot = temp.Path();
  }

  // Zips the files of `tree` (relative names) into `archive` with Debian's zip.
  void Zip(const std::string& archive, const std::map<std::string, std::string>& tree) {
    // The source tree is wiped first so that files from an earlier call never end up in this
    // archive. Names are given relative to src because zip runs with src as its working directory.
    const std::string src = dir / "src";
    fs::remove_all(src);
    std::vector<std::string> args = {"/usr/bin/zip", "-q", "-r", archive};
    for (const auto& [name, content] : tree) {
      fs::create_directories(fs::path(src + "/" + name).parent_path());
      std::ofstream(src + "/" + name) << content;
      args.push_back(name);
    }
    TProgramOptions o;
    o.workingDirectory = src;
    auto r = RunProgram(args, o);
    // ASSERT inside a void helper only leaves Zip; the calling test carries on and fails later on
    // the missing archive.
    ASSERT_EQ(r.exitStatus, 0) << r.errors;
  }

  // state stays -1 until OnLoaded fires. If PumpUntil times out, Load returns -1, which equals
  // neither plsLoaded nor plsFailed, so the caller's check fails too.
  int Load(TPackage& p, const std::string& location) {
    int state = -1;
    p.OnLoaded = [&](TComponent* sender, TPackageLoadedState s) {
      EXPECT_EQ(sender, &p);
      state = s;
    };
    p.Location = location;
    p.Start();
    EXPECT_TRUE(PumpUntil([&] { return state != -1; })) << AllLines();
    return state;
  }

  static inline std::string tempRoot;
  TempDir dir;
};

TEST_F(PackageTest, DescriptorIsExtractedIntoTheProcesssTemporaryDirectoryAlone) {
  const std::string archive = dir / "app.vorn-package";
  Zip(archive, {{"META-INF/vorn-launch-descriptor.xml", "<vorn-launch-descriptor/>"}, {"lib/a.jar", "a"}, {"b.txt", "b"}});
  TDescriptor d(nullptr);
  TPackage p(nullptr, &d);
  ASSERT_EQ(Load(p, archive), plsLoaded) << AllLines();
  EXPECT_EQ(lines, std::vector<std::string>{"Launching package: " + archive});
  // The pattern expects the unique directory to be exactly 16 upper-case hex digits under
  // VornLauncher in the redirected TMPDIR.
  const std::regex expected(tempRoot + "/VornLauncher/[0-9A-F]{16}/META-INF/vorn-launch-descriptor\\.xml");
  EXPECT_TRUE(std::regex_match(d.Location, expected)) << d.Location;
  std::ifstream in(d.Location);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<vorn-launch-descriptor/>");
  // Two parent_path steps go from .../<unique>/META-INF/vorn-launch-descriptor.xml up to
  // .../<unique>, the directory where lib or b.txt would have landed had they been extracted.
  const fs::path unique = fs::path(d.Location).parent_path().parent_path();
  EXPECT_FALSE(fs::exists(unique / "lib")) << "a listed file was taken out by the package loader";
  EXPECT_FALSE(fs::exists(unique / "b.txt"));
}

// Only the load state is checked here; an archive with no descriptor is not an error for the
// loader.
TEST_F(PackageTest, PackageWithoutDescriptorStillLoads) {
  const std::string archive = dir / "empty.vorn-package";
  Zip(archive, {{"lib/a.jar", "a"}});
  TDescriptor d(nullptr);
  TPackage p(nullptr, &d);
  EXPECT_EQ(Load(p, archive), plsLoaded);
}

TEST_F(PackageTest, RejectWhatIsNotAReadableArchive) {
  std::ofstream(dir / "text.vorn-package") << "just some text\n";
  struct Case {
    const char* name;
    std::string location;
  };
  for (const auto& c : std::vector<Case>{{"ordinary text file", dir / "text.vorn-package"},
                                         {"missing file", dir / "missing.vorn-package"}}) {
    SCOPED_TRACE(c.name);
    // lines is the fixture's shared log, so it is cleared for each case; otherwise the size check
    // of 2 would count the lines of the case before.
    lines.clear();
    TDescriptor d(nullptr);
    TPackage p(nullptr, &d);
    EXPECT_EQ(Load(p, c.location), plsFailed);
    ASSERT_EQ(lines.size(), 2u) << AllLines();
    // rfind(prefix, 0) == 0 is a starts-with test; what follows the EZipError class name is the
    // reader's own message, which differs between the two cases.
    EXPECT_EQ(lines[1].rfind("FATAL: Invalid package: " + c.location + " - EZipError - ", 0), 0u) << lines[1];
    EXPECT_TRUE(d.Location.empty());
  }
}

TEST_F(PackageTest, PlaceholderInThePathIsOnlyReplacedInTheLogLine) {
  // The directory name holds the placeholder text literally, so the load only succeeds if the
  // loader opens the path as given; only the logged copy has GetPlatform() put in.
  fs::create_directories(dir / "${platform}");
  const std::string archive = dir / "${platform}/app.vorn-package";
  Zip(archive, {{"META-INF/vorn-launch-descriptor.xml", "<vorn-launch-descriptor/>"}});
  TDescriptor d(nullptr);
  TPackage p(nullptr, &d);
  EXPECT_EQ(Load(p, archive), plsLoaded);
  EXPECT_EQ(lines[0], "Launching package: " + dir / GetPlatform() + "/app.vorn-package");
}

}  // namespace
