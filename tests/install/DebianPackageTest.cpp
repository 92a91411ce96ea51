// The Debian packages as a maintainer checks them: one cpack run makes
// vorn-launcher and vorn-publish, lintian accepts both, and each holds what
// its component installs and nothing of the other's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = VORN_BINARY_DIR;
using TFiles = std::set<std::string>;

void SkipWithoutTools() {
#ifdef VORN_SANITIZED_BUILD
  GTEST_SKIP() << "packages are made from a normal build, not an instrumented one";
#endif
  for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg-deb", "/usr/bin/lintian"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
}

TProgramOptions Slow() {
  TProgramOptions o;
  o.timeout = std::chrono::seconds(240);
  return o;
}

// cpack under a strict umask: the modes in a package must come from the
// build, not from whoever packs it.
TProgramResult Cpack(const std::string& out, std::vector<std::string> settings) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "umask 077 && exec \"$@\"", "cpack", "/usr/bin/cpack",
                                   "--config", kBuild + "/CPackConfig.cmake", "-G", "DEB", "-B", out};
  argv.insert(argv.end(), settings.begin(), settings.end());
  return RunProgram(argv, Slow());
}

// The .deb files in `dir`, by package name.
std::map<std::string, std::string> Debs(const std::string& dir) {
  std::map<std::string, std::string> debs;
  if (!fs::is_directory(dir)) return debs;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.path().extension() == ".deb") debs[name.substr(0, name.find('_'))] = e.path();
  }
  return debs;
}

std::string Field(const std::string& deb, const char* name) {
  return RunProgram({"/usr/bin/dpkg-deb", "-f", deb, name}).output;
}

// Every entry below `root` that is not a directory, relative to it.
TFiles FilesBelow(const std::string& root) {
  TFiles files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory() || it->is_symlink()) files.insert(fs::relative(it->path(), root).string());
  return files;
}

std::string Listed(const TFiles& files) {
  std::string text;
  for (const auto& f : files) text += "\n  " + f;
  return text;
}

// What `cmake --install` puts into a package's root, for one component or
// (empty name) for all of them: installed with prefix /usr below DESTDIR, as
// cpack does, so that absolute destinations stay inside too.
TFiles Installed(const TempDir& tmp, const std::string& component) {
  const std::string root = tmp / ("install-" + (component.empty() ? std::string("all") : component));
  std::vector<std::string> argv = {"/usr/bin/cmake", "--install", kBuild, "--prefix", "/usr"};
  if (!component.empty()) argv.insert(argv.end(), {"--component", component});
  TProgramOptions o;
  o.env["DESTDIR"] = root;
  auto r = RunProgram(argv, o);
  EXPECT_EQ(r.exitStatus, 0) << r.output << r.errors;
  return FilesBelow(root);
}

TEST(DebianPackageTest, TwoPackagesPassLintianAndEachHoldsItsOwnFiles) {
  SkipWithoutTools();
  if (::testing::Test::IsSkipped()) return;
  TempDir tmp;
  // The suite's build trusts the development key, so it asks for a
  // development package.
  auto pack = Cpack(tmp / "out", {"-D", "VORN_DEV_PACKAGE=ON"});
  ASSERT_EQ(pack.exitStatus, 0) << pack.output << pack.errors;
  auto debs = Debs(tmp / "out");
  ASSERT_EQ(debs.size(), 2u) << pack.output;
  ASSERT_TRUE(debs.count("vorn-launcher") && debs.count("vorn-publish")) << pack.output;

  auto lintian = RunProgram({"/usr/bin/lintian", "--fail-on", "error,warning", debs["vorn-launcher"],
                             debs["vorn-publish"]}, Slow());
  EXPECT_EQ(lintian.exitStatus, 0) << lintian.output << lintian.errors;

  struct TPackage {
    std::string name, component, section;
    std::vector<std::string> needed, foreign;  // paths it must hold; parts no path of it may contain
  };
  const std::vector<TPackage> packages = {
      {"vorn-launcher", "launcher", "net",
       {"usr/bin/VornLauncher", "usr/bin/VornLauncherNoGui", "usr/share/applications/vorn-launcher.desktop",
        "usr/share/mime/packages/vorn-launcher.xml", "usr/share/icons/hicolor/scalable/apps/vorn-launcher.svg",
        "usr/share/man/man1/VornLauncher.1.gz", "usr/share/man/man1/VornLauncherNoGui.1.gz",
        "usr/share/doc/vorn-launcher/copyright", "usr/share/doc/vorn-launcher/changelog.gz"},
       {"vorn-publish"}},
      {"vorn-publish", "publish", "devel",
       {"usr/bin/vorn-publish", "usr/share/man/man1/vorn-publish.1.gz", "usr/share/doc/vorn-publish/copyright",
        "usr/share/doc/vorn-publish/changelog.gz"},
       {"VornLauncher", "/applications/", "/mime/", "/icons/"}},
  };
  TFiles packaged;
  for (const TPackage& p : packages) {
    SCOPED_TRACE(p.name);
    const std::string& deb = debs[p.name];
    EXPECT_EQ(Field(deb, "Version"), VORN_PROJECT_VERSION "\n");
    EXPECT_EQ(Field(deb, "Section"), p.section + "\n");
    const std::string description = Field(deb, "Description");
    EXPECT_GE(std::count(description.begin(), description.end(), '\n'), 4)
        << "no extended description: " << description;

    const std::string root = tmp / ("root-" + p.name);
    auto extract = RunProgram({"/usr/bin/dpkg-deb", "-x", deb, root});
    ASSERT_EQ(extract.exitStatus, 0) << extract.errors;
    const TFiles files = FilesBelow(root);
    for (const auto& f : p.needed) EXPECT_TRUE(files.count(f)) << f << " missing from:" << Listed(files);
    for (const auto& f : files)
      for (const auto& part : p.foreign) EXPECT_EQ(f.find(part), std::string::npos) << f;
    // What the component installs is what the package holds, so a file a
    // later install() names with this component needs no change here.
    EXPECT_EQ(files, Installed(tmp, p.component)) << "package:" << Listed(files);
    packaged.insert(files.begin(), files.end());
  }
  // Nothing is installed outside the two packages.
  EXPECT_EQ(Installed(tmp, ""), packaged);

  // Dependencies come from the shared libraries; the publisher's tool runs
  // on a machine without GTK.
  const std::string launcherDepends = Field(debs["vorn-launcher"], "Depends");
  for (const char* lib : {"libgtk2.0-0", "libcurl4", "libzip4", "libssl3"})
    EXPECT_NE(launcherDepends.find(lib), std::string::npos) << lib << " missing from: " << launcherDepends;
  const std::string publishDepends = Field(debs["vorn-publish"], "Depends");
  EXPECT_NE(publishDepends.find("libssl3"), std::string::npos) << publishDepends;
  EXPECT_EQ(publishDepends.find("gtk"), std::string::npos) << publishDepends;

  // The unpacked programs run, and a development package says what it is,
  // in its description and in the launcher's first log line.
  const std::string bin = tmp / "root-vorn-launcher/usr/bin/";
  auto help = RunProgram({bin + "VornLauncherNoGui", "--help"});
  EXPECT_EQ(help.exitStatus, 1);
  EXPECT_NE(help.output.find("usage: VornLauncherNoGui"), std::string::npos) << help.output;
  EXPECT_EQ(RunProgram({tmp / "root-vorn-publish/usr/bin/vorn-publish", "--help"}).exitStatus, 0);
  EXPECT_NE(Field(debs["vorn-launcher"], "Description").find("Development build"), std::string::npos);
  TProgramOptions home;
  home.env["HOME"] = tmp.Path();
  auto run = RunProgram({bin + "VornLauncherNoGui", tmp / "out"}, home);
  const std::string first = run.output.substr(0, run.output.find('\n'));
  EXPECT_EQ(first.rfind("Vorn Launcher v", 0), 0u) << run.output;
  EXPECT_NE(first.find("(development build"), std::string::npos) << run.output;
}

// A build that trusts the development key is packed only on request; one
// with the publisher's key is packed as it is. The header the programs were
// compiled with decides.
TEST(DebianPackageTest, DevelopmentBuildIsPackedOnlyOnRequest) {
  SkipWithoutTools();
  if (::testing::Test::IsSkipped()) return;
  std::ifstream header(kBuild + "/generated/PublicKey.h");
  const std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  if (text.find("kDevelopmentKey = true") == std::string::npos) GTEST_SKIP() << "this build has the publisher's key";
  TempDir tmp;
  std::ofstream(tmp / "PublisherKey.h") << "inline constexpr bool kDevelopmentKey = false;\n";

  struct TCase {
    const char* name;
    std::string header;
    bool packed;
  };
  for (const TCase& c : {TCase{"development key, no request", kBuild + "/generated/PublicKey.h", false},
                         TCase{"publisher's key", tmp / "PublisherKey.h", true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp / c.name;
    auto pack = Cpack(out, {"-D", "VORN_DEV_PACKAGE=OFF", "-D", "CPACK_VORN_KEY_HEADER=" + c.header, "-D",
                            "CPACK_COMPONENTS_ALL=launcher"});
    auto debs = Debs(out);
    if (!c.packed) {
      EXPECT_NE(pack.exitStatus, 0);
      EXPECT_NE((pack.output + pack.errors).find("trusts the development key"), std::string::npos)
          << pack.output << pack.errors;
      EXPECT_TRUE(debs.empty());
      continue;
    }
    ASSERT_EQ(pack.exitStatus, 0) << pack.output << pack.errors;
    ASSERT_EQ(debs.count("vorn-launcher"), 1u) << pack.output;
    EXPECT_EQ(Field(debs["vorn-launcher"], "Description").find("Development"), std::string::npos);
  }
}

}  // namespace
