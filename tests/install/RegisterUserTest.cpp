// vorn-launcher-register-user in a home of its own, beside things that are
// not its own: another program's handler, an entry the user changed, links
// where it writes files. Without --force it names each and changes nothing
// but the backup of a changed entry; with --force it takes over, and still
// writes through no link.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = VORN_BINARY_DIR;
const char* const kTypes[] = {"x-scheme-handler/vorn-launcher", "x-scheme-handler/vorn-launcher-s",
                              "application/x-vorn-package"};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every file, link and folder below `dir`: a file's content, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string at = fs::relative(e.path(), dir);
    if (e.is_symlink())
      found[at] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      found[at] = ReadFile(e.path());
    else
      found[at] = "folder";
  }
  return found;
}

// A user's home with no desktop environment, so that xdg-mime keeps the
// defaults in $XDG_CONFIG_HOME/mimeapps.list, and with nothing of the
// machine's but /usr/share; `outside` is where the user's links point.
struct THome {
  explicit THome(const std::string& root)
      : Data(root + "/.local/share"), Config(root + "/.config"), Outside(root + "/outside"),
        Entry(Data + "/applications/vorn-launcher.desktop"), Mime(Data + "/mime/packages/vorn-launcher.xml"),
        Icon(Data + "/icons/hicolor/scalable/apps/vorn-launcher.svg"), MimeApps(Config + "/mimeapps.list") {
    fs::create_directories(Outside);
    Options.timeout = 30s;
    Options.env = {{"HOME", root},
                   {"XDG_DATA_HOME", Data},
                   {"XDG_CONFIG_HOME", Config},
                   {"XDG_CACHE_HOME", root + "/.cache"},
                   {"XDG_DATA_DIRS", "/usr/share"},
                   {"XDG_CONFIG_DIRS", root + "/etc-xdg"},
                   {"PATH", "/usr/bin:/bin"}};
    for (const char* v : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "DISPLAY", "WAYLAND_DISPLAY",
                          "DBUS_SESSION_BUS_ADDRESS"})
      Options.env[v] = std::nullopt;
  }

  std::string Default(const std::string& type) const {
    auto r = RunProgram({"/usr/bin/xdg-mime", "query", "default", type}, Options);
    return r.output.substr(0, r.output.find('\n'));
  }
  std::vector<std::string> Defaults() const {
    std::vector<std::string> all;
    for (const char* type : kTypes) all.push_back(Default(type));
    return all;
  }

  std::string Data, Config, Outside, Entry, Mime, Icon, MimeApps;
  TProgramOptions Options;
};

class RegisterUserTest : public ::testing::Test {
protected:
  // One install serves every case: the script only reads it.
  static void SetUpTestSuite() {
    for (const char* tool : {"xdg-mime", "update-desktop-database", "update-mime-database"})
      if (!fs::exists(std::string("/usr/bin/") + tool)) {
        skip = std::string(tool) + " is not installed";
        return;
      }
    installed = std::make_unique<TempDir>();
    TProgramOptions o;
    o.timeout = 120s;
    auto r = RunProgram({"/usr/bin/cmake", "--install", kBuild, "--prefix", Prefix()}, o);
    if (r.exitStatus != 0) installError = r.output + r.errors;
  }
  static void TearDownTestSuite() { installed.reset(); }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(installError, "");
  }

  static std::string Prefix() { return *installed / "prefix"; }

  static TProgramResult Register(const THome& home, const std::vector<std::string>& args = {},
                                 const std::string& prefix = Prefix()) {
    std::vector<std::string> argv = {prefix + "/bin/vorn-launcher-register-user"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, home.Options);
  }

  static inline std::string skip, installError;
  static inline std::unique_ptr<TempDir> installed;
};

TEST_F(RegisterUserTest, WhatIsNotItsOwnIsNamedAndKeptWithoutForceAndReplacedWithIt) {
  auto otherHandlesAll = [](const THome& h) {
    WriteFile(h.Data + "/applications/other.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n");
    std::vector<std::string> argv = {"/usr/bin/xdg-mime", "default", "other.desktop"};
    argv.insert(argv.end(), std::begin(kTypes), std::end(kTypes));
    ASSERT_EQ(RunProgram(argv, h.Options).exitStatus, 0);
    ASSERT_EQ(h.Defaults(), std::vector<std::string>(3, "other.desktop"));
  };
  auto edit = [](const THome& h) { std::ofstream(h.Entry, std::ios::app) << "Name[de]=Mein Starter\n"; };
  auto olderBackup = [](const THome& h) { WriteFile(h.Entry + ".bak", "an older backup\n"); };
  // A link at `file` to `name` outside: the file moved there, or (with
  // `content`) a file of the user's, or (with "") nothing at all.
  auto linkTo = [](const std::string THome::*file, const std::string& name, const char* content = nullptr) {
    return [=](const THome& h) {
      const std::string target = h.Outside + "/" + name;
      if (!content)
        fs::rename(h.*file, target);
      else if (*content)
        WriteFile(target, content);
      fs::remove(h.*file);
      fs::create_symlink(target, h.*file);
    };
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(const THome&)>> spoil;  // after a first registration
    std::vector<std::string> says;                         // one complaint each
    std::string backup = "";                               // the changed entry's copy, or empty
  };
  const std::string notOurs = "vorn-launcher.desktop is not the entry this command wrote";
  const Case cases[] = {
      {"another program's handler of each type, an entry the user changed",
       {otherHandlesAll, edit},
       {"x-scheme-handler/vorn-launcher is handled by other.desktop",
        "x-scheme-handler/vorn-launcher-s is handled by other.desktop",
        "application/x-vorn-package is handled by other.desktop", notOurs},
       "vorn-launcher.desktop.bak"},
      {"a changed entry beside an older backup, links at the MIME file and to nothing at the icon",
       {olderBackup, edit, linkTo(&THome::Mime, "mime.xml", "<not-ours/>\n"), linkTo(&THome::Icon, "none.svg", "")},
       {notOurs, "vorn-launcher.xml is a symbolic link", "vorn-launcher.svg is a symbolic link"},
       "vorn-launcher.desktop.bak.1"},
      {"links at the entry and at the user's defaults",
       {linkTo(&THome::Entry, "entry.desktop"), linkTo(&THome::MimeApps, "mimeapps.list")},
       {"vorn-launcher.desktop is a symbolic link", "mimeapps.list is a symbolic link"}},
  };
  const std::string installedMime = ReadFile(Prefix() + "/share/mime/packages/vorn-launcher.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const THome h(root.Path());
    auto first = Register(h);
    ASSERT_EQ(first.exitStatus, 0) << first.errors;
    for (const auto& spoil : c.spoil) spoil(h);
    if (HasFatalFailure()) return;
    const auto before = Snapshot(root.Path());
    const std::string entry = ReadFile(h.Entry);

    auto refused = Register(h);
    EXPECT_EQ(refused.exitStatus, 1) << refused.errors;
    for (const auto& complaint : c.says) EXPECT_NE(refused.errors.find(complaint), std::string::npos) << complaint;
    EXPECT_EQ(Count(refused.errors, "; run again with --force to replace it\n"), c.says.size()) << refused.errors;
    EXPECT_EQ(refused.output, "");
    // Nothing changed, the other program's defaults and the links' targets
    // included, but for the new backup.
    auto after = Snapshot(root.Path());
    if (!c.backup.empty()) {
      const std::string backup = ".local/share/applications/" + c.backup;
      EXPECT_NE(refused.errors.find(c.backup + ")"), std::string::npos) << refused.errors;
      EXPECT_EQ(after[backup], entry);
      after.erase(backup);
    }
    EXPECT_EQ(after, before) << "without --force only the backup may be new";

    const auto outside = Snapshot(h.Outside);
    auto forced = Register(h, {"--force"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.errors;
    for (const auto& complaint : c.says) EXPECT_NE(forced.errors.find(complaint), std::string::npos) << complaint;
    EXPECT_EQ(Count(forced.errors, "; replacing it\n"), c.says.size()) << forced.errors;
    EXPECT_EQ(h.Defaults(), std::vector<std::string>(3, "vorn-launcher.desktop"));
    EXPECT_EQ(Snapshot(h.Outside), outside) << "a link's target changed";
    for (const std::string* file : {&h.Entry, &h.Mime, &h.Icon, &h.MimeApps})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*file))) << *file;
    EXPECT_EQ(ReadFile(h.Mime), installedMime);
    EXPECT_NE(ReadFile(h.Entry).find("\nExec=" + Prefix() + "/bin/VornLauncher %u\n"), std::string::npos);
    if (!c.backup.empty()) {
      EXPECT_EQ(ReadFile(h.Data + "/applications/" + c.backup), entry);
    }

    // Now all its own: a plain run succeeds without a word on standard error.
    auto again = Register(h);
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.errors, "");
  }
}

// The entry remembers what it was written as, so one written from another
// place (or by another version) is not taken for the user's.
TEST_F(RegisterUserTest, MovedInstallationRegistersAgainWithoutComplaint) {
  TempDir root;
  const THome h(root.Path());
  const std::string moved = root / "moved";
  fs::copy(Prefix(), moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const std::string& prefix : {Prefix(), moved}) {
    auto r = Register(h, {}, prefix);
    EXPECT_EQ(r.exitStatus, 0) << prefix << ": " << r.errors;
    EXPECT_EQ(r.errors, "") << prefix;
  }
  EXPECT_NE(ReadFile(h.Entry).find("\nExec=" + moved + "/bin/VornLauncher %u\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(h.Data + "/applications"))
    EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
}

}  // namespace
