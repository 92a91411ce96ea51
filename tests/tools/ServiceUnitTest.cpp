// The publisher's system service: the unit passes systemd's own check, and
// `cmake --install` of the publisher's component puts it where systemd
// looks, with the examples beside the documentation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = VORN_BINARY_DIR;

TEST(ServiceUnitTest, SystemdAcceptsTheUnitWithoutAWarning) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as built, running this build's program: verify insists that
  // the program exists. A bad value is only a warning, so the output must
  // be empty too.
  const TProgramResult r =
      RunProgram({analyze, "verify", "--man=no", kBuild + "/test-units/vorn-publish@site.service"});
  EXPECT_EQ(r.exitStatus, 0) << r.errors;
  EXPECT_EQ(r.errors + r.output, "");
}

TEST(ServiceUnitTest, InstallPutsTheUnitAndTheExamplesInPlace) {
  TempDir prefix;
  const TProgramResult r =
      RunProgram({"/usr/bin/cmake", "--install", kBuild, "--component", "publish", "--prefix", prefix.Path()});
  ASSERT_EQ(r.exitStatus, 0) << r.output << r.errors;
  const std::string unit = ReadFile(prefix / "lib/systemd/system/vorn-publish@.service");
  for (const char* line : {"DynamicUser=yes\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
                           "LoadCredential=private.pem:/etc/vorn-publish/%i/private.pem\n", "--key %d/private.pem"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << " not in:\n" << unit;
  EXPECT_NE(unit.find("ExecStart=/"), std::string::npos) << unit;
  for (const char* example : {"vorn-publish-site.env.example", "nginx-vorn-publish.conf.example"})
    EXPECT_TRUE(fs::exists(prefix / (std::string("share/doc/vorn-publish/examples/") + example))) << example;
}

}  // namespace
