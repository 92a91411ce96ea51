// Launch sources, URL forms, directories, path conventions, platform and
// version.
#include "env/Utils.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/Process.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
  // Saves the current value, then sets the variable or, with nullopt, unsets it. Only the name
  // pointer is kept, so the name must outlive the object; string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // When the variable was unset, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// Schemes match regardless of case. A .vorn-package suffix makes a package even on https. A
// leading space, an unknown scheme, an empty source or a trailing space after the suffix all fall
// back to a file.
TEST(UrlTest, ClassifiesLaunchSources) {
  struct Case {
    std::string source;
    TUrlType type;
  };
  const std::vector<Case> cases = {
      {"http://host/app", utUrl},
      {"HTTPS://host/app", utUrl},
      {"vorn-launcher://host/launch", utUrl},
      {"VORN-LAUNCHER-S://host/launch", utUrl},
      {"/home/u/app.VORN-PACKAGE", utPackage},
      {"https://host/app.vorn-package", utPackage},
      {" http://host/app", utFile},
      {"ftp://host/app", utFile},
      {"", utFile},
      {"app.vorn-package ", utFile},
      {"/home/u/descriptor.xml", utFile},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetUrlType(c.source), c.type) << "source '" << c.source << "'";
}

// The argument order differs: StartsWithText(a, b) asks whether b begins with a, while
// EndsWithText(a, b) asks whether a ends with b. Only ASCII letters fold; other bytes must match
// exactly.
TEST(UrlTest, TextComparisonsFoldOnlyAsciiLetters) {
  struct Case {
    bool starts;  // StartsWithText(a, b) when true, EndsWithText(a, b) otherwise
    std::string a, b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {true, "", "anything", true},
      {false, "anything", "", true},
      {true, "abcd", "abc", false},
      {false, "abc", "zabc", false},
      {true, "HTTP://", "http://x", true},
      {false, "x.Vorn-Package", ".VORN-PACKAGE", true},
      {true, "\xC3\x89", "\xC3\xA9", false},  // É and é differ
      {false, "caf\xC3\xA9", "CAF\xC3\x89", false},
  };
  for (const auto& c : cases) {
    const bool got = c.starts ? StartsWithText(c.a, c.b) : EndsWithText(c.a, c.b);
    EXPECT_EQ(got, c.expected) << (c.starts ? "StartsWithText('" : "EndsWithText('") << c.a << "', '" << c.b << "')";
  }
}

TEST(UrlTest, TranslatesSchemesAndFirstPlaceholders) {
  // Called before the platform and version are read, as elsewhere in this file.
  InitUtils();
  const std::string p = GetPlatform(), v = GetVersion();
  struct Case {
    std::string source, expected;
  };
  const std::vector<Case> cases = {
      {"VORN-LAUNCHER-S://host/app?p=${Platform}&v=${VERSION}", "https://host/app?p=" + p + "&v=" + v},
      {"vorn-launcher://a/vorn-launcher://b", "http://a/vorn-launcher://b"},
      {"http://h/${platform}/${platform}", "http://h/" + p + "/${platform}"},
      {"https://host/plain", "https://host/plain"},
      {"http://host/x?a=vorn-launcher-s://y", "http://host/x?a=https://y"},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateUrl(c.source), c.expected) << "source '" << c.source << "'";
}

// Both separators count: a trailing backslash is kept by Append and trimmed by Trim. An empty path
// stays empty, a lone root survives trimming, and DirectoryOf keeps its trailing separator or
// gives an empty string.
TEST(PathTest, ConventionsForJoiningAndTrimming) {
  struct Case {
    std::string (*fn)(const std::string&);
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {AppendPathSeparator, "Append", "", ""},
      {AppendPathSeparator, "Append", "/a", "/a/"},
      {AppendPathSeparator, "Append", "/a/", "/a/"},
      {AppendPathSeparator, "Append", "c:\\a\\", "c:\\a\\"},
      {TrimPathSeparators, "Trim", "abc//", "abc"},
      {TrimPathSeparators, "Trim", "/", "/"},
      {TrimPathSeparators, "Trim", "///", "/"},
      {TrimPathSeparators, "Trim", "a\\/", "a"},
      {DirectoryOf, "DirectoryOf", "a/b\\c.jar", "a/b\\"},
      {DirectoryOf, "DirectoryOf", "c.jar", ""},
      {UnixPath, "UnixPath", "a\\b/c\\d", "a/b/c/d"},
      {UnixPath, "UnixPath", "/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.name << "('" << c.in << "')";
}

// A trailing slash on HOME is not doubled. An unset or empty HOME falls back to the home directory
// in the user database.
TEST(DirectoryTest, CacheAndAppDirectoriesFollowHome) {
  struct Case {
    std::optional<std::string> home;
    std::string cache, app;
  };
  // Without HOME the user database names the home directory.
  const struct passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const std::string own = AppendPathSeparator(user->pw_dir);
  const std::vector<Case> cases = {
      {"/home/u", "/home/u/.cache/vorn-launcher/", "/home/u/.vorn/"},
      {"/home/u/", "/home/u/.cache/vorn-launcher/", "/home/u/.vorn/"},
      {"/", "/.cache/vorn-launcher/", "/.vorn/"},
      {std::nullopt, own + ".cache/vorn-launcher/", own + ".vorn/"},
      {"", own + ".cache/vorn-launcher/", own + ".vorn/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("(unset)"));
    ScopedEnv home("HOME", c.home);
    // Called again after each change of HOME, because the directories reflect HOME as it is when
    // InitUtils runs.
    InitUtils();
    EXPECT_EQ(GetCacheDir(), c.cache);
    EXPECT_EQ(GetAppDir(), c.app);
  }
  // The ScopedEnv has restored HOME by now, so this call gives later tests the real directories
  // again.
  InitUtils();
}

// Parents are created and a second call on an existing directory is accepted. An empty path, or a
// path below a regular file, throws with the path quoted in the message.
TEST(DirectoryTest, EnsureDirectoryMakesParentsAndGivesUpWithTheDirectoryNamed) {
  TempDir tmp;
  const std::string deep = tmp.Path() + "/a/b/c";
  EnsureDirectory(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_NO_THROW(EnsureDirectory(deep));

  std::ofstream(tmp.Path() + "/file") << "x";
  struct Case {
    std::string dir;
  };
  for (const auto& c : std::vector<Case>{{""}, {tmp.Path() + "/file/sub"}}) {
    try {
      EnsureDirectory(c.dir);
      ADD_FAILURE() << "no error for '" << c.dir << "'";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to create directory: \"" + c.dir + "\".");
    }
  }
}

TEST(DirectoryTest, UniqueTempDirIsStableInAProcessAndDiffersBetweenProcesses) {
  TempDir tmp;
  // With TEMP and TMP unset, TMPDIR alone decides where the directory goes. The probes inherit
  // this setting, as the prefix check below shows.
  ScopedEnv temp("TEMP", std::nullopt), tmpVar("TMP", std::nullopt), tmpdir("TMPDIR", tmp.Path());
  const std::string first = GetUniqueTempDir();
  EXPECT_EQ(GetUniqueTempDir(), first);
  EXPECT_TRUE(fs::is_directory(first));

  // Two launchers started in the same second draw the same first name.
  std::string a, b;
  ASSERT_TRUE(RunCommand(TEMP_DIR_PROBE, {}, a));
  ASSERT_TRUE(RunCommand(TEMP_DIR_PROBE, {}, b));
  for (const std::string* out : {&a, &b}) {
    ASSERT_GE(out->size(), 2u);
    EXPECT_EQ(out->substr(out->size() - 2), "/\n");
    EXPECT_EQ(out->rfind(tmp.Path() + "/VornLauncher/", 0), 0u) << *out;
    // The template only fixes the length: a 16-character name between VornLauncher/ and the
    // trailing slash.
    EXPECT_EQ(out->size(), tmp.Path().size() + std::string("/VornLauncher/0123456789ABCDEF/\n").size()) << *out;
  }
  // A different result shows that the second probe did not reuse the first one's directory.
  EXPECT_NE(a, b);
}

TEST(IdentityTest, VersionIsWrittenWithoutLeadingZerosOrEmptyFields) {
  EXPECT_EQ(FormatVersion(2, 0, 3, 12), "2.0.3.12");
  EXPECT_EQ(FormatVersion(0, 0, 0, 0), "0.0.0.0");
  InitUtils();
  // InitUtils must run before GetVersion, which reports the build's own version.
  EXPECT_EQ(GetVersion(), "1.1.17.0");
}

// DetectPlatform runs the program at the given path. A non-zero exit or a missing program falls
// back to linux32, even when the output says x86_64.
TEST(IdentityTest, PlatformFollowsWhatUnamePrints) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no such program
    std::string platform;
  };
  const std::vector<Case> cases = {
      {"x86_64", "echo x86_64", "linux64"},
      {"i686", "echo i686", "linux32"},
      {"ppc64le", "echo ppc64le", "linux64"},
      {"failing", "echo x86_64; exit 1", "linux32"},
      {"missing", std::nullopt, "linux32"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp.Path() + "/uname-" + c.name;
    if (c.script) {
      // A shell script with a shebang, made executable so that DetectPlatform can run it.
      std::ofstream(path) << "#!/bin/sh\n" << *c.script << "\n";
      ::chmod(path.c_str(), 0755);
    }
    EXPECT_EQ(DetectPlatform(path), c.platform) << c.name;
  }
}

// Missing components compare equal, and an empty version equals anything. Numbers compare by value
// (10 > 9), but "10" against "9b" compares as text. Letters compare without regard to case.
TEST(VersionTest, ComparesComponentsByValueOrAsText) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"4.2.0.17", "4.2", 0},  {"4.1.9.0", "4.2", -1}, {"7b", "7a", 1},   {"10", "9", 1},
      {"10", "9b", -1},        {"1.1.17.0", "1.1.17.0", 0}, {"", "1.0", 0}, {"1.a", "1.A", 0},
      {"2147483647", "9", -1}, {"1.2", "1.2.3", 0},  {"-1", "0", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
}

TEST(VersionTest, FileSizeOfPresentAndMissingFiles) {
  TempDir tmp;
  std::ofstream(tmp.Path() + "/f") << "12345";
  EXPECT_EQ(GetFileSize(tmp.Path() + "/f"), 5);
  // A missing file gives -1 rather than throwing.
  EXPECT_EQ(GetFileSize(tmp.Path() + "/none"), -1);
}

}  // namespace
