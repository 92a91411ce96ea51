// Programs started beside the caller, and the environment they inherit.
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Environment.h"
#include "tests/support/LogText.h"
#include "tests/support/TempDir.h"

namespace {

// The command waits for a file that the caller makes only after the start:
// it can finish only if the start did not wait for it.
TEST(CommandRunTest, RunsBesideTheCallerAndIsCollectedOnce) {
  TempDir tmp;
  const std::string flag = tmp.Path() + "/go";
  TCommandRun run("/bin/sh", {"-c", "i=0; while [ ! -e \"$0\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                                    "[ -e \"$0\" ] && echo seen",
                              flag});
  std::ofstream(flag) << "";
  std::string output;
  EXPECT_TRUE(run.Finish(output));
  EXPECT_EQ(output, "seen\n");
  std::string again;
  EXPECT_TRUE(run.Finish(again));
  EXPECT_EQ(again, "seen\n");
}

TEST(CommandRunTest, RejectMissingProgramsAndFailingStatuses) {
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/program", {}},
      {"status 3", "/bin/sh", {"-c", "echo partial; exit 3"}},
  };
  for (const Case& c : cases) {
    TCommandRun run(c.executable, c.args);
    std::string output;
    EXPECT_FALSE(run.Finish(output)) << c.name;
  }
}

// Run in a child process of the test: the time zone is process-wide.
TEST(ChildEnvironmentTest, PinnedTimeZoneStaysOutOfStartedPrograms) {
  EXPECT_EXIT(
      {
        ::unsetenv("TZ");
        ::setenv("VORN_MARK", "kept", 1);
        PinLocalTimeZone();
        const char* zone = std::getenv("TZ");
        std::string output;
        const bool ran = RunCommand("/usr/bin/env", {}, output);
        const bool ok = zone && std::string(zone) == ":/etc/localtime" && ran &&
                        output.find("TZ=") == std::string::npos && HasLine(output, "VORN_MARK=kept");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildEnvironmentTest, ZoneSetByTheUserIsKeptAndPassedOn) {
  EXPECT_EXIT(
      {
        ::setenv("TZ", "Europe/Vienna", 1);
        PinLocalTimeZone();
        const char* zone = std::getenv("TZ");
        std::string output;
        const bool ran = RunCommand("/usr/bin/env", {}, output);
        const bool ok = zone && std::string(zone) == "Europe/Vienna" && ran && HasLine(output, "TZ=Europe/Vienna");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
