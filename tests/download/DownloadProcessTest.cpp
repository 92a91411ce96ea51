// The headless launcher as a user runs it, against a loopback server: a run
// killed in the middle of a large fetch costs only the bytes it had not yet
// fetched, and a run that fails while others download leaves nothing of its
// own behind but resumable partial files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/PartialFile.h"
#include "platform/Sha1.h"
#include "tests/e2e/LaunchKit.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

namespace fs = std::filesystem;
using namespace launchkit;
using namespace std::chrono_literals;

namespace {

void WritePattern(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  for (int64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - done));
    for (size_t i = 0; i < n; ++i) block[i] = TestPatternByte(done + static_cast<int64_t>(i));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += static_cast<int64_t>(n);
  }
}

int CountLinesStartingWith(const std::string& text, const std::string& start) {
  int count = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(start, 0) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// Every name below `dir` with its size.
std::map<std::string, uintmax_t> Listing(const std::string& dir) {
  std::map<std::string, uintmax_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    found[name] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return found;
}

class DownloadProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string skip = PublishingUnavailable();
    if (!skip.empty()) GTEST_SKIP() << skip;
    home_ = tmp_ / "home";
    dest_ = tmp_ / "dest";
    web_ = tmp_ / "web";
    fs::create_directories(home_);
    fs::create_directories(web_ + "/files");
    std::ofstream(web_ + "/files/run.sh") << "#!/bin/sh\nexit 0\n";
    server_.ServeDirectory(web_);
  }

  // The descriptor at /launch.xml: the script to start, then `files` (name,
  // source), all below /files.
  void Publish(const std::vector<std::pair<std::string, std::string>>& files) {
    TLaunchSpec spec;
    spec.App = "resume";
    spec.Base = server_.Url("/files");
    spec.Destination = dest_;
    spec.Files.push_back({"run.sh", web_ + "/files/run.sh", "chmod=\"+x\""});
    for (const auto& [name, source] : files) spec.Files.push_back({name, source, ""});
    spec.LaunchPath = "/run.sh";
    ASSERT_EQ(SignDescriptor(DescriptorText(spec), web_ + "/launch.xml"), "");
  }

  std::vector<std::string> Arguments() const { return {LauncherNoGuiPath(), server_.Url("/launch.xml")}; }

  TempDir tmp_;
  TTestHttpServer server_;
  std::string home_, dest_, web_;
};

TEST_F(DownloadProcessTest, AKilledRunCostsOnlyTheBytesItHadNotFetched) {
  const int64_t size = int64_t{32} << 20;
  const std::string source = tmp_ / "big.bin";
  WritePattern(source, size);
  const std::string etag = "\"big-1\"";
  // About 3 MiB/s: the kill comes in the middle.
  server_.Route("/files/big.bin", RangedPattern(size, etag, 20ms));
  Publish({{"big.bin", source}});

  const std::string partial = PartialPathFor(dest_ + "/big.bin");
  {
    TBackgroundProgram first(Arguments(), LauncherOptions(home_));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::error_code error;
    while (fs::file_size(partial, error) < static_cast<uintmax_t>(size / 3) || error) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << first.Output();
      ASSERT_TRUE(first.Running()) << first.Output();
      std::this_thread::sleep_for(20ms);
    }
    first.Kill();  // SIGKILL, as a crash or a closed laptop would
  }
  const int64_t kept = static_cast<int64_t>(fs::file_size(partial));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, size);

  server_.Route("/files/big.bin", RangedPattern(size, etag));
  const size_t before = server_.RequestCount();
  const TProgramResult second = RunProgram(Arguments(), LauncherOptions(home_, 120s));
  ASSERT_EQ(second.exitStatus, 0) << second.output;
  std::vector<std::string> asked;
  const auto requests = server_.Requests();
  for (size_t i = before; i < requests.size(); ++i)
    if (requests[i].Target == "/files/big.bin")
      asked.push_back(requests[i].Header("Range") + " if " + requests[i].Header("If-Range"));
  // Only the rest: size - kept bytes.
  EXPECT_EQ(asked, std::vector<std::string>{"bytes=" + std::to_string(kept) + "- if " + etag});
  EXPECT_NE(second.output.find(" big.bin Resuming with " + std::to_string(kept) + " bytes kept from an earlier run.\n"),
            std::string::npos)
      << second.output;
  // Progress in pieces must still add up to one start of the application.
  EXPECT_EQ(CountLinesStartingWith(second.output, "$ " + dest_ + "/run.sh"), 1) << second.output;
  EXPECT_TRUE(HasLine(second.output, "Done.")) << second.output;
  EXPECT_EQ(FileSha1Hex(dest_ + "/big.bin"), FileSha1Hex(source));
  // Nothing of the launcher's temporaries is left after a run that succeeds.
  std::set<std::string> names;
  for (const auto& [name, bytes] : Listing(dest_)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".lock", "big.bin", "resume.sh", "run.sh"}));
}

TEST_F(DownloadProcessTest, RepeatedFailuresWhileOthersDownloadLeaveOnlyResumablePartials) {
  const int64_t size = int64_t{16} << 20;
  const std::string source = tmp_ / "big.bin";
  WritePattern(source, size);
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    // Slow enough that none is done when the failure comes.
    server_.Route(std::string("/files/") + name, RangedPattern(size, std::string("\"") + name + "\"", 100ms));
    files.push_back({name, source});
  }
  // The failure comes once the others are well under way.
  server_.Route("/files/missing.txt", [](const TTestHttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return TTestHttpResponse::WithStatus(404, "gone");
  });
  files.push_back({"missing.txt", web_ + "/files/run.sh"});
  Publish(files);

  std::set<std::string> firstNames;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const TProgramResult result = RunProgram(Arguments(), LauncherOptions(home_, 60s));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 1) << result.output;
    EXPECT_NE(result.output.find("missing.txt\r\n ^ FAILED: Unexpected response status code: 404"),
              std::string::npos)
        << result.output;
    const auto listing = Listing(dest_);
    std::set<std::string> names;
    for (const auto& [name, bytes] : listing) {
      names.insert(name);
      if (name == ".lock" || name == "run.sh") continue;
      const std::string leaf = fs::path(name).filename().string();
      // A partial file of one of the listed files, with its record, or its record.
      const bool partial = leaf == PartialLeafFor("a.bin") || leaf == PartialLeafFor("b.bin") ||
                           leaf == PartialLeafFor("c.bin");
      const bool record = leaf == PartialRecordLeafFor("a.bin") || leaf == PartialRecordLeafFor("b.bin") ||
                          leaf == PartialRecordLeafFor("c.bin");
      EXPECT_TRUE(partial || record) << "stray file: " << name;
      if (partial) {
        EXPECT_TRUE(listing.count(name.substr(0, name.size() - 5) + ".rec")) << "no record for " << name;
        EXPECT_LE(bytes, static_cast<uintmax_t>(size));
      }
    }
    if (run == 1)
      firstNames = names;
    else
      EXPECT_EQ(names, firstNames);
  }
}

TEST_F(DownloadProcessTest, WarmLaunchesRemoveOnlyTheLauncherOwnLeftoversAndEveryListedFileIsThere) {
  // Listed files, two of them named like temporaries (an older build's
  // form, and the launcher's own exact form), beside enough others that all
  // ten downloaders are busy while the sweep could still run.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> names = {"lib/data.part-abc123", "lib/.vorn-dl-0123456789abcdef.part"};
  for (int i = 0; i < 40; ++i) names.push_back("lib/f" + std::to_string(i) + ".bin");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string served = web_ + "/files/" + names[i];
    fs::create_directories(fs::path(served).parent_path());
    std::ofstream(served) << std::string(16384, static_cast<char>('a' + i % 26));
    files.push_back({names[i], served});
  }
  // The application checks that every listed file is in place as it starts.
  const std::string checks = tmp_ / "checks.log";
  {
    std::ofstream app(web_ + "/files/run.sh");
    app << "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n";
    for (const auto& [name, source] : files)
      app << "[ -f '" << name << "' ] || echo 'missing " << name << "' >>'" << checks << "'\n";
    app << "echo started >>'" << checks << "'\n";
  }
  Publish(files);
  const TProgramResult cold = RunProgram(Arguments(), LauncherOptions(home_, 60s));
  ASSERT_EQ(cold.exitStatus, 0) << cold.output;

  // What is not the launcher's, and must stay as it is.
  const std::string outside = tmp_ / "outside.txt";
  std::ofstream(outside) << "outside\n";
  const std::map<std::string, std::string> userFiles = {
      {"notes.part-abc123", "top\n"},
      {"sub/notes.part-Ab3dE9", "in a subfolder\n"},
      {"lib/old.part-zzzzzz", "beside the listed files\n"},
      {"held.part-123456", "held open\n"},
      {".vorn-dl-0000000000000001.part/mine.txt", "in a directory at a partial's name\n"},
  };
  for (const auto& [name, content] : userFiles) {
    fs::create_directories(fs::path(dest_ + "/" + name).parent_path());
    std::ofstream(dest_ + "/" + name) << content;
  }
  const std::string link = dest_ + "/" + PartialLeafFor("linked.bin");
  fs::create_symlink(outside, link);
  TBackgroundProgram holder({"/bin/sh", "-c", "exec 3<'" + dest_ + "/held.part-123456'; exec sleep 60"});

  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE("warm run " + std::to_string(run));
    // A leftover of the launcher's own, from a run that was cut short: it goes.
    const std::string stale = dest_ + "/sub/" + PartialLeafFor("gone.bin");
    std::ofstream(stale) << "left behind\n";
    std::ofstream(dest_ + "/sub/" + PartialRecordLeafFor("gone.bin")) << "vorn-partial 1\n";
    fs::remove(checks);
    const TProgramResult warm = RunProgram(Arguments(), LauncherOptions(home_, 60s));
    ASSERT_EQ(warm.exitStatus, 0) << warm.output;
    ASSERT_TRUE(HasLine(warm.output, "Done.")) << warm.output;
    std::ifstream in(checks);
    std::stringstream seen;
    seen << in.rdbuf();
    ASSERT_EQ(seen.str(), "started\n") << warm.output;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(dest_ + "/sub/" + PartialRecordLeafFor("gone.bin")));
  }
  for (const auto& [name, content] : userFiles) {
    std::ifstream in(dest_ + "/" + name);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), content) << name;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  std::ifstream in(outside);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "outside\n");
  holder.Kill();
}

TEST_F(DownloadProcessTest, FetchedFilesGetTheirModesWhateverTheUmask) {
  std::ofstream(web_ + "/files/data.bin") << "data\n";
  Publish({{"data.bin", web_ + "/files/data.bin"}});
  for (const char* mask : {"077", "022", "002"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    fs::remove_all(dest_);
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""};
    for (const std::string& arg : Arguments()) argv.push_back(arg);
    const TProgramResult result = RunProgram(argv, LauncherOptions(home_, 60s));
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(fs::status(dest_ + "/data.bin").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(fs::status(dest_ + "/run.sh").permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
}

}  // namespace
