// The two executables as a new user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"

namespace {

// The paths come from preprocessor macros, so each test starts the built executables as separate
// processes rather than calling their code.
const std::string kGui = VORN_LAUNCHER;
const std::string kNoGui = VORN_LAUNCHER_NOGUI;

// Without a display the windowed build must still answer the plain cases.
TProgramOptions NoDisplay() {
  TProgramOptions o;
  // Both variables get no value, so neither an X11 nor a Wayland display is offered.
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  return o;
}

// The whole output is compared, so any extra line fails; a missing source still counts as exit
// status 0.
TEST(ProgramTest, NothingToLoadWithoutASource) {
  auto gui = RunProgram({kGui}, NoDisplay());
  EXPECT_EQ(gui.exitStatus, 0);
  EXPECT_EQ(gui.output, "ERROR: Nothing to Load.\n");
}

TEST(ProgramTest, RefusedSourcesAreNamedAndEndWithStatusZero) {
  // A missing file, an unsupported scheme and an upper-case flag are each refused; "--HELP" being
  // refused shows the help match is case sensitive. Only the first argument is named, and the
  // trailing words are ignored.
  const std::vector<std::string> sources = {"/no/such/app.vorn-package", "ftp://host/app", "--HELP"};
  for (const auto& program : {kGui, kNoGui}) {
    for (const auto& source : sources) {
      SCOPED_TRACE(program + " " + source);
      auto r = RunProgram({program, source, "more", "words"}, NoDisplay());
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.output, "Invalid URL, or File location: " + source + "\nERROR: Nothing to Load.\n");
    }
  }
}

TEST(ProgramTest, HeadlessBuildAnswersHelpWithItsUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kNoGui}, {kNoGui, "-h"}, {kNoGui, "--help"}, {kNoGui, "/?"}}) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(no argument)");
    auto r = RunProgram(args);
    EXPECT_EQ(r.exitStatus, 1);
    // rfind starting at position 0 can only match at the start, so this checks that the output
    // begins with the usage text; the text after "See " is left open.
    EXPECT_EQ(r.output.rfind("\nusage: VornLauncherNoGui <package> [arguments...]\n\n"
                             " package is a filepath to *.vorn-package archive or a URL for the Vorn web launch "
                             "location\n\nVorn Launcher facilitates seamless application download and launch. See ",
                             0),
              0u)
        << r.output;
    EXPECT_EQ(r.output.find("Nothing to Load"), std::string::npos);
  }
}

TEST(ProgramTest, WindowedBuildWithoutDisplayFailsClearlyForAnAcceptedSource) {
  // An empty entry leaves DISPLAY unset, while ":97" names a display; either way the process must
  // exit on its own, not by a signal, with a nonzero status and a FATAL line.
  for (const char* display : {"", ":97"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    TProgramOptions o = NoDisplay();
    if (*display) o.env["DISPLAY"] = display;
    auto r = RunProgram({kGui, "http://127.0.0.1:1/app"}, o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.output.find("FATAL: "), std::string::npos) << r.output;
  }
}

TEST(ProgramTest, UpperCaseWebLocationIsAcceptedWithoutTouchingTheFileSystem) {
  // strace writes each traced file-system call, with its quoted path, to standard error; if the
  // source name appears there, the launcher tried it as a path instead of taking the upper-case
  // scheme as a web location.
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string source = "HTTPS://127.0.0.1:1/probe-name";
  auto r = RunProgram({"/usr/bin/strace", "-f", "-e", "trace=access,faccessat,faccessat2,stat,newfstatat,statx,openat",
                       kNoGui, source});
  EXPECT_EQ(r.output.find("Invalid URL"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Nothing to Load"), std::string::npos) << r.output;
  EXPECT_EQ(r.errors.find("probe-name\""), std::string::npos) << "the source was looked up on disk";
}

TEST(ProgramTest, ExistingDirectoryIsAccepted) {
  // The temporary directory exists on any host; passing the source check lets the launcher go on
  // to print its version banner.
  auto r = RunProgram({kNoGui, std::filesystem::temp_directory_path().string()});
  EXPECT_EQ(r.output.find("Invalid URL"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Vorn Launcher v1.1.17.0 for "), std::string::npos) << r.output;
}

TEST(ProgramTest, ClosedStandardOutputDoesNotKillTheLauncher) {
  TProgramOptions o;
  // With standard output closed every write fails, yet the run must still end normally with status
  // 0.
  o.closedOutput = true;
  auto r = RunProgram({kNoGui, "not-a-source"}, o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
