// The file downloader: ten downloaders on one file list, files kept, fetched
// from a loopback server or taken out of a package, runtime archives, and the
// ways a fetch fails or is stopped.
#include "download/Downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor/Descriptor.h"
#include "download/CacheSweep.h"
#include "download/PartialFile.h"
#include "package/Package.h"
#include "platform/HttpClient.h"
#include "platform/Sha1.h"
#include "platform/ZipReader.h"
#include "tests/support/AppFixture.h"
#include "tests/support/BackgroundProgram.h"
#include "tests/support/Files.h"
#include "tests/support/FullBacklog.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestHttpServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Separator the downloader puts between a file's prefix and the reason in a failure line; expected
// lines are built as prefix + kFailed + reason, e.g. "#01 a.txt" + kFailed + "Unable to fetch.".
const std::string kFailed = "\r\n ^ FAILED: ";

// Hex digest of `content` in the form entries list it; Upper turns it into capitals to check that
// a capitalised listing is not accepted as a match.
std::string Sha1Of(const std::string& content) {
  TSha1 sha1;
  sha1.Update(content);
  return sha1.FinalHex();
}

// The cast through unsigned char keeps bytes above 0x7F from reaching toupper as negative values,
// which it does not accept.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Creates the parent directories, truncates any earlier content, then applies `mode` with chmod
// after writing, so the file ends with exactly that mode whatever the umask did at creation.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Distinct content of any length.
std::string Content(size_t size, int seed) {
  // Byte i is (i*31 + seed*7) % 253, so every byte is below 253 and each seed shifts the sequence:
  // seed 2 gives 14, 45, 76 for i = 0, 1, 2; seed 3 gives 21, 52, 83.
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) % 253);
  return text;
}

// lstat does not follow links, so a dangling symbolic link, a FIFO or a directory all count as
// present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links; masking with 07777 drops the file-type bits and keeps the permission,
// setuid, setgid and sticky bits, so results compare directly with values such as 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// lstat gives the inode of the name itself; comparing inodes before and after a run shows whether
// a file was replaced by a new one or left in place.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Temporary files of a fetch or an extraction left below `dir`.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code error;
  // The error_code overloads end the walk quietly on a missing or unreadable directory instead of
  // throwing. A leaf counts if it contains ".part" anywhere or begins with ".vorn-", so "x.part-1"
  // and ".vorn-dl-a" both match.
  for (fs::recursive_directory_iterator it(dir, error), end; it != end; it.increment(error))
    if (const std::string leaf = it->path().filename().string();
        leaf.find(".part") != std::string::npos || leaf.rfind(".vorn-", 0) == 0)
      found.push_back(it->path().string());
  return found;
}

// Digest of `size` bytes of TestPatternByte, computed in 64 KiB blocks so a 32 MiB body is never
// held whole; for size 70000 the blocks are 65536 and 4464 bytes. The tests list it as the digest
// of Pattern and RangedPattern bodies.
std::string PatternSha1(int64_t size) {
  TSha1 sha1;
  std::string block(1 << 16, '\0');
  for (int64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - done));
    for (size_t i = 0; i < n; ++i) block[i] = TestPatternByte(done + static_cast<int64_t>(i));
    sha1.Update(block.data(), n);
    done += static_cast<int64_t>(n);
  }
  return sha1.FinalHex();
}

// `text` against a pattern in which each "*" stands for any run of bytes.
bool Matches(const std::string& text, const std::string& pattern) {
  // With flags 0, "*" also matches "/", and "?" and "[...]" are wildcards too, so a pattern must
  // not contain them literally.
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

// Pairs texts and patterns by position; a different count fails before any pattern is tried.
bool MatchAll(const std::vector<std::string>& texts, const std::vector<std::string>& patterns) {
  if (texts.size() != patterns.size()) return false;
  for (size_t i = 0; i < texts.size(); ++i)
    if (!Matches(texts[i], patterns[i])) return false;
  return true;
}

// Takes the response by value and returns the copy with one more header, so it can wrap a factory
// call inline.
TTestHttpResponse WithHeader(TTestHttpResponse response, const std::string& name, const std::string& value) {
  response.Headers.emplace_back(name, value);
  return response;
}

// A partial file with its record beside `target`, as a run that was cut
// short leaves it.
void WritePartial(const std::string& target, const std::string& content, const TPartialRecord& record) {
  // The partial content goes under the name PartialPathFor gives and the record under
  // PartialRecordPathFor, which is where the downloader looks for an earlier run's bytes.
  WriteFile(PartialPathFor(target), content);
  WritePartialRecord(PartialRecordPathFor(target), record);
}

// "Range" and "If-Range" of a request, e.g. "bytes=10- if \"v1\"", or "whole".
std::string RangeAsked(const TTestHttpRequest& request) {
  // A request without Range is "whole"; with Range and If-Range it reads e.g. "bytes=100000- if
  // \"v1\"", and with Range alone just "bytes=100000-".
  if (!request.HasHeader("Range")) return "whole";
  std::string text = request.Header("Range");
  if (request.HasHeader("If-Range")) text += " if " + request.Header("If-Range");
  return text;
}

// What the HTTP client itself says about `url` with these limits.
std::string ClientMessage(const std::string& url, int64_t maxBody, std::chrono::milliseconds stall = 60s) {
  // Asks the HTTP client directly with the same body limit and stall time, so the expected reason
  // is the client's own wording rather than a copy of it; "(no error)" if the request does not
  // throw.
  THttpClient client;
  client.SetMaxBodySize(maxBody);
  client.SetStallTimeout(stall);
  try {
    client.Get(url);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// What the ZIP reader itself says about extracting `name` with a size limit.
std::string ZipMessage(const std::string& archive, const std::string& name, int64_t maxSize,
                       const std::string& scratch) {
  // Same idea for the ZIP reader: the expected reason for an oversized entry is whatever the
  // reader throws when extracting into `scratch` with MaxSize set.
  TZipReader reader(archive);
  TZipExtractOptions options;
  options.MaxSize = maxSize;
  try {
    reader.Extract({name}, scratch, options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// One OnProgress call: the downloader's Index, the state it reported and the byte amount; the
// defaulted == lets whole vectors of events be compared.
struct TEvent {
  int Index;
  TState State;
  int64_t Amount;
  bool operator==(const TEvent&) const = default;
};

// Lets gtest print events in failure messages; the state is shown as its integer value.
std::ostream& operator<<(std::ostream& out, const TEvent& e) {
  return out << "{#" << e.Index << " state " << static_cast<int>(e.State) << " amount " << e.Amount << "}";
}

// Each test gets its own temporary directories and a loopback HTTP server serving `web`, plus a
// descriptor and package that the downloaders read their file list and source from.
class DownloaderTest : public AppFixture {
protected:
  void SetUp() override {
    // A machine proxy must never reroute 127.0.0.1.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
    // The log hook is installed after the base setup; each line is kept, and "line" goes into
    // `trace` so its order against progress events can be checked.
    AppFixture::SetUp();
    // Lines and events both land on the test's own thread only through PumpUntil and PumpFor, so
    // the vectors are read there without locking.
    MainLogger->OnRecordAdded = [this](TLog*, const std::string& line) {
      lines.push_back(line);
      trace.push_back("line");
    };
    // The descriptor is made first because the package is given a pointer to it.
    descriptor = std::make_unique<TDescriptor>(nullptr);
    package = std::make_unique<TPackage>(nullptr, descriptor.get());
    // Files written by Serve under web/app become reachable at /app/NAME.
    server.ServeDirectory(web.Path());
    Reset();
  }
  // Releases the package before the descriptor it points to, then runs the base teardown.
  void TearDown() override {
    package.reset();
    descriptor.reset();
    AppFixture::TearDown();
  }

  TDescriptor& d() { return *descriptor; }

  // A fresh destination and file list, the web source below /app, nothing
  // recorded.
  void Reset() {
    // Clears the file list and totals so each table row starts with only the entries it adds.
    d().Files.clear();
    d().TotalSize = 0;
    d().Optimistic = false;
    // A new directory per call (dest1, dest2, ...) keeps files, partials and records of an earlier
    // row from being seen by the next.
    d().Destination = tmp / ("dest" + std::to_string(++runs));
    fs::create_directories(d().Destination);
    d().Base = server.Url("/app");
    package->Location = d().Base;
    events.clear();
    lines.clear();
    trace.clear();
    // Baseline so Requests() and the request slices below count only what this run asked for.
    requestsBefore = server.RequestCount();
  }

  // Appends an entry and adds its size to TotalSize, which the downloaders see as the whole job;
  // returns the entry so a test can change it later.
  TFileEntry& Entry(const std::string& name, int64_t size, const std::string& sha1, const std::string& chmod = "",
                    const std::string& unpack = "") {
    d().Files.push_back(std::make_unique<TFileEntry>(name, size, sha1, chmod, unpack));
    d().TotalSize += size;
    return *d().Files.back();
  }
  // Derives size and digest from the content itself, so the entry describes exactly what Serve or
  // a package provides.
  TFileEntry& Entry(const std::string& name, const std::string& content, const std::string& chmod = "",
                    const std::string& unpack = "") {
    return Entry(name, static_cast<int64_t>(content.size()), Sha1Of(content), chmod, unpack);
  }
  // Serves `content` at /app/NAME through the directory server.
  void Serve(const std::string& name, const std::string& content) { WriteFile(web / ("app/" + name), content); }
  std::string Target(const std::string& name) { return d().Destination + "/" + name; }
  // Requests made since the last Reset.
  size_t Requests() const { return server.RequestCount() - requestsBefore; }

  // Builds a package with these files (by Debian's zip) and returns its path.
  std::string MakePackage(const std::map<std::string, std::string>& files) {
    // Each package gets its own folder and archive name, pkg1, pkg2 and so on.
    const std::string name = "pkg" + std::to_string(++packages);
    for (const auto& [file, content] : files) WriteFile(tmp / (name + "/" + file), content);
    TProgramOptions options;
    // Running zip inside the folder stores relative names such as "sub/dir/b.bin", and the archive
    // is written beside the folder so it does not pack itself.
    options.workingDirectory = tmp / name;
    const std::string archive = tmp / (name + ".vorn-package");
    const auto result = RunProgram({"/usr/bin/zip", "-q", "-r", archive, "."}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    return archive;
  }

  using TDownloaders = std::vector<std::unique_ptr<TDownloader>>;
  // Creates and starts downloaders as the main form does.
  TDownloaders Start(const std::vector<int>& numbers, const std::function<void(TDownloader&)>& setup = {}) {
    // One TCacheSweep over the destination is shared by every downloader of the run.
    TDownloaders downloaders;
    const auto sweep = std::make_shared<TCacheSweep>(d().Destination);
    for (int i : numbers) {
      downloaders.push_back(std::make_unique<TDownloader>(nullptr, descriptor.get(), package.get(), i));
      TDownloader& downloader = *downloaders.back();
      downloader.Sweep = sweep;
      // The sender is cast back to TDownloader to read its Index, so each event says which
      // downloader reported it.
      downloader.OnProgress = [this](TComponent* sender, TState state, int64_t amount) {
        events.push_back({static_cast<TDownloader*>(sender)->Index, state, amount});
        trace.push_back("event");
      };
      // Options such as timeouts are set before Start so they hold for the whole run.
      if (setup) setup(downloader);
      downloader.Start();
    }
    return downloaders;
  }
  // Gives calls that should not come their chance, then releases the
  // downloaders (which waits for their threads).
  void Finish(TDownloaders& downloaders) {
    // 150 ms lets a late or duplicate event or line arrive and fail the test; clearing then
    // destroys the downloaders.
    PumpFor(150ms);
    downloaders.clear();
  }
  // One downloader until it has reported one event and one line.
  bool RunOne(int index = 1, const std::function<void(TDownloader&)>& setup = {},
              std::chrono::seconds limit = 30s) {
    TDownloaders downloaders = Start({index}, setup);
    // Returns false if no event and line arrive within `limit`; the downloaders are released
    // either way.
    const bool done = PumpUntil([&] { return !events.empty() && !lines.empty(); }, limit);
    Finish(downloaders);
    return done;
  }
  // The one failure of a run with one downloader: its line and its event.
  void ExpectFailure(const std::string& name, const std::string& prefix, const std::string& reason) {
    // Exactly one line and one stFailed event with amount 0; neither the target nor any temporary
    // may remain.
    EXPECT_EQ(lines, std::vector<std::string>{prefix + kFailed + reason});
    EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
    EXPECT_FALSE(Exists(Target(name)));
    EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
  }

  // `tmp` holds destinations, packages and outside files; `web` is what the server serves; they
  // are separate so nothing the downloaders write becomes servable.
  TempDir tmp;
  TempDir web;
  TTestHttpServer server;
  std::unique_ptr<TDescriptor> descriptor;
  std::unique_ptr<TPackage> package;
  std::vector<TEvent> events;
  std::vector<std::string> trace;  // "event" and "line" in delivery order
  // Set by Reset from the server's running request count.
  size_t requestsBefore = 0;
  // Counts Reset calls to name each destination.
  int runs = 0;
  int packages = 0;
};

// Thirty files over lib0, lib1 and lib2, sized 200 + 37*i bytes (f29 has 1273), shared by ten
// downloaders that must split them without overlap.
TEST_F(DownloaderTest, TenDownloadersTakeEveryEntryExactlyOnce) {
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "lib" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    contents[name] = Content(200 + 37 * static_cast<size_t>(i), i);
    Serve(name, contents[name]);
    Entry(name, contents[name]);
  }
  TDownloaders downloaders = Start({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_TRUE(PumpUntil([&] { return events.size() >= 30 && lines.size() >= 30; }, 60s)) << AllLines();
  Finish(downloaders);

  // Counting requests per path shows that no file was fetched twice and none was left out.
  std::map<std::string, int> requested;
  for (const auto& request : server.Requests()) ++requested[request.Target];
  std::map<std::string, int> expected;
  for (const auto& [name, content] : contents) expected["/app/" + name] = 1;
  EXPECT_EQ(requested, expected);

  // Each line names the downloader that took the file; that downloader's
  // events carry the sizes of the files it names.
  std::multiset<std::pair<int, int64_t>> fromEvents, fromLines;
  for (const TEvent& e : events) {
    EXPECT_EQ(e.State, stDownloading);
    fromEvents.insert({e.Index, e.Amount});
  }
  for (const std::string& line : lines) {
    // A line looks like "#07 lib1/f4.bin": '#', a two-digit index, a space, then the name from
    // position 4.
    ASSERT_GT(line.size(), 4u) << line;
    ASSERT_EQ(line[0], '#') << line;
    ASSERT_EQ(line[3], ' ') << line;
    const std::string name = line.substr(4);
    ASSERT_TRUE(contents.count(name)) << line;
    // The index is parsed from positions 1 and 2, e.g. "07" gives 7, and paired with the size of
    // the file the line names.
    fromLines.insert({std::stoi(line.substr(1, 2)), static_cast<int64_t>(contents[name].size())});
  }
  // As multisets the pairs ignore order, so each downloader's events must carry exactly the sizes
  // of the files its own lines name.
  EXPECT_EQ(fromEvents, fromLines);
  EXPECT_EQ(events.size(), 30u);
  for (const auto& [name, content] : contents) EXPECT_EQ(ReadFile(Target(name)), content) << name;
  // Every entry is marked as taken by some downloader.
  for (const auto& entry : d().Files) EXPECT_TRUE(entry->Picked);
}

// On a link with latency every new connection costs round trips: the ten
// downloaders keep one connection each for the whole run.
TEST_F(DownloaderTest, TenDownloadersOpenNoMoreThanTenConnectionsForManyFiles) {
  // Connections accepted before this test, so only its own are counted.
  const int acceptedBefore = server.AcceptedConnections();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string content = Content(64 + static_cast<size_t>(i), i);
    Serve(name, content);
    Entry(name, content);
  }
  TDownloaders downloaders = Start({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_TRUE(PumpUntil([&] { return events.size() >= 200 && lines.size() >= 200; }, 60s)) << AllLines();
  Finish(downloaders);
  EXPECT_EQ(Requests(), 200u);
  // 200 requests over at most 10 new connections means each downloader keeps reusing its
  // connection.
  EXPECT_LE(server.AcceptedConnections() - acceptedBefore, 10);
}

TEST_F(DownloaderTest, NoEntriesEndsAllTenQuietly) {
  TDownloaders downloaders = Start({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Long enough for all ten to find the empty list; nothing may be logged, reported or requested.
  PumpFor(400ms);
  downloaders.clear();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(lines.empty()) << AllLines();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloaderTest, KeepsFetchesAndFetchesAgainWithTheirLinesAndEvents) {
  const std::string fresh = "fresh content\n", stale = "stale\n";
  const int64_t size = static_cast<int64_t>(fresh.size());
  // One case of a single file: what is already at the target, whether the run is optimistic, and
  // the line, event, order, request count and final file expected.
  struct TRow {
    const char* Name;
    int Index;
    const std::string* Present;  // none: nothing at the target
    bool Optimistic;
    std::string Line;
    TEvent Event;
    // True when the event comes before the line: a kept file reports its verification first, a
    // fetched one logs first and reports after.
    bool EventFirst;
    size_t Requests;
    bool FileAfter;
  } rows[] = {
      {"kept", 7, &fresh, false, "#07 a.txt Hash Matched. Skip.", {7, stVerifying, size}, true, 0, true},
      {"kept in an optimistic run", 10, &fresh, true, "#10 a.txt Hash Matched. Skip.", {10, stVerifying, size},
       true, 0, true},
      {"fetched", 7, nullptr, false, "#07 a.txt", {7, stDownloading, size}, false, 1, true},
      {"fetched again", 10, &stale, false, "#10 a.txt WARNING: Hash does not match. Re-downloading.",
       {10, stDownloading, size}, false, 1, true},
      {"mismatch in an optimistic run", 10, &stale, true,
       "#10 a.txt" + kFailed + "ERROR: Hash does not match. Killing the process. Please run Launcher again.",
       {10, stFailed, 0}, false, 0, false},
  };
  Serve("a.txt", fresh);
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // The row's name also goes to stdout, since SCOPED_TRACE text appears only when an expectation
    // fails.
    std::printf("case: %s\n", row.Name);
    Reset();
    d().Optimistic = row.Optimistic;
    Entry("a.txt", fresh);
    // A null Present leaves nothing at the target, so the file must be fetched.
    if (row.Present) WriteFile(Target("a.txt"), *row.Present);
    EXPECT_TRUE(RunOne(row.Index)) << AllLines();
    EXPECT_EQ(lines, std::vector<std::string>{row.Line});
    EXPECT_EQ(events, std::vector<TEvent>{row.Event});
    EXPECT_EQ(trace, row.EventFirst ? (std::vector<std::string>{"event", "line"})
                                    : (std::vector<std::string>{"line", "event"}));
    EXPECT_EQ(Requests(), row.Requests);
    if (row.FileAfter)
      EXPECT_EQ(ReadFile(Target("a.txt")), fresh);
    else
      EXPECT_FALSE(Exists(Target("a.txt")));
  }
}

// Runs once with the file served over HTTP and once taken from a package; both must replace the
// old file without writing into it.
TEST_F(DownloaderTest, ReplacingAFileNeverWritesIntoTheOldOne) {
  const std::string fresh = "fresh content\n", stale = "stale content, still open\n";
  Serve("a.txt", fresh);
  const std::string archive = MakePackage({{"a.txt", fresh}});
  for (const bool fromPackage : {false, true}) {
    const char* name = fromPackage ? "from a package" : "from the web";
    SCOPED_TRACE(name);
    std::printf("case: %s\n", name);
    Reset();
    if (fromPackage) package->Location = archive;
    Entry("a.txt", fresh);
    WriteFile(Target("a.txt"), stale);
    // As a running application that holds the old file open.
    const int fd = ::open(Target("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat old {};
    ::fstat(fd, &old);
    EXPECT_TRUE(RunOne()) << AllLines();
    EXPECT_EQ(lines, std::vector<std::string>{"#01 a.txt WARNING: Hash does not match. Re-downloading."});
    EXPECT_EQ(ReadFile(Target("a.txt")), fresh);
    // A new inode means the new content was put in place under another inode rather than written
    // over the old one.
    EXPECT_NE(InodeOf(Target("a.txt")), old.st_ino);
    // Ten bytes more than the stale content, so any extra data written into the old inode would
    // show up in the read.
    std::string seen(stale.size() + 10, '\0');
    const ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    // A failed or empty read gives an empty string, which then fails the comparison with the stale
    // content.
    seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(seen, stale);
    ::close(fd);
  }
}

// Only the exact value "+x" changes a mode: it adds execute for owner, group and others, so 0644
// becomes 0755 and 0600 becomes 0711. Every other spelling leaves the mode as found, or 0644 for a
// fetched file.
TEST_F(DownloaderTest, PlusXAddsExecutePermissionAndNothingElseChangesModes) {
  const std::string content = "#!/bin/sh\n";
  Serve("run.sh", content);
  struct TRow {
    const char* Name;
    const char* Chmod;
    // -1 means nothing is written to the target, so the file is fetched.
    int PresentMode;  // -1: fetched
    mode_t Expected;
  } rows[] = {
      {"+x on a kept file", "+x", 0644, 0755},
      {"+x keeps the other bits", "+x", 0600, 0711},
      {"+x on a fetched file", "+x", -1, 0755},
      {"no chmod on a fetched file", "", -1, 0644},
      {"no chmod on a kept file", "", 0644, 0644},
      {"x", "x", 0644, 0644},
      {"+X", "+X", 0644, 0644},
      {"a+x", "a+x", 0644, 0644},
      {"755", "755", 0644, 0644},
      {"+x with a blank", "+x ", 0644, 0644},
      {"other value on a fetched file", "755", -1, 0644},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    Entry("run.sh", content, row.Chmod);
    if (row.PresentMode >= 0) WriteFile(Target("run.sh"), content, static_cast<mode_t>(row.PresentMode));
    EXPECT_TRUE(RunOne()) << AllLines();
    ASSERT_EQ(events.size(), 1u);
    // A file already present with the right content is verified and kept; otherwise it is
    // downloaded.
    EXPECT_EQ(events[0].State, row.PresentMode >= 0 ? stVerifying : stDownloading);
    EXPECT_EQ(ModeOf(Target("run.sh")), row.Expected) << std::oct << ModeOf(Target("run.sh"));
  }
}

// Every case ends in a single failure line, no file at the target and no temporaries.
TEST_F(DownloaderTest, FailedFetchesLeaveNothingUnderTheTargetName) {
  const std::string content = "some content\n";
  const std::string body(100, 'x');
  Serve("caps.txt", content);
  struct TRow {
    const char* Name;
    std::string File;
    std::function<void()> Prepare;  // serves the file and adds its entry
    std::function<std::string()> Reason;
    std::string Prefix;
    // The redirection row also expects one request: the 302 is not followed to caps.txt.
    size_t Requests = 1;  // a redirection is not followed
  } rows[] = {
      {"digest in capitals", "caps.txt",
       [&] { Entry("caps.txt", static_cast<int64_t>(content.size()), Upper(Sha1Of(content))); },
       [] { return "New fetched file hash does not match."; }, "#01 caps.txt"},
      {"no digest listed", "caps.txt",
       [&] { Entry("caps.txt", static_cast<int64_t>(content.size()), ""); },
       [] { return "New fetched file hash does not match."; }, "#01 caps.txt"},
      {"status 404", "missing.txt", [&] { Entry("missing.txt", content); },
       [] { return "Unexpected response status code: 404"; }, "#01 missing.txt"},
      {"redirection", "moved.txt",
       [&] {
         server.Route("/app/moved.txt", TTestHttpResponse::Redirect(server.Url("/app/caps.txt")));
         Entry("moved.txt", content);
       },
       [] { return "Unexpected response status code: 302"; }, "#01 moved.txt"},
      {"longer body than declared, length announced", "long.txt",
       [&] {
         // A 100-byte body for an entry of 10 bytes: the downloader limits the body to the listed
         // size, so the expected reason is the client's own message for a limit of 10.
         server.Route("/app/long.txt", TTestHttpResponse::Ok(body));
         Entry("long.txt", 10, Sha1Of(body.substr(0, 10)));
       },
       [&] { return ClientMessage(server.Url("/app/long.txt"), 10); }, "#01 long.txt"},
      {"longer body than declared, chunked", "chunked.bin",
       [&] {
         // A 200000-byte pattern body for an entry of 1000 bytes must end with the client's
         // body-limit message for 1000.
         server.Route("/app/chunked.bin", TTestHttpResponse::Pattern(200000, {}, false));
         Entry("chunked.bin", 1000, std::string(40, '0'));
       },
       [&] { return ClientMessage(server.Url("/app/chunked.bin"), 1000); }, "#01 chunked.bin"},
      {"fetched again, then 404", "gone.txt",
       [&] {
         // The stale copy is refetched after the warning line, and the 404 then ends the run with
         // no file left, the stale one included.
         Entry("gone.txt", content);
         WriteFile(Target("gone.txt"), "stale\n");
       },
       [] { return "Unexpected response status code: 404"; },
       "#01 gone.txt WARNING: Hash does not match. Re-downloading."},
      {"a file where its directory must be", "blocker/a.txt",
       [&] {
         Entry("blocker/a.txt", content);
         // A regular file named "blocker" stands where the entry's directory must go, so the
         // downloader fails before making any request.
         WriteFile(Target("blocker"), "in the way\n");
       },
       [&] { return "Unable to create directory: \"" + Target("blocker/") + "\"."; }, "#01 blocker/a.txt", 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    row.Prepare();
    // A 300 ms stall time-out keeps a silent body from holding the run for the default time.
    EXPECT_TRUE(RunOne(1, [](TDownloader& dl) { dl.StallTimeout = 300ms; })) << AllLines();
    EXPECT_EQ(Requests(), row.Requests);
    ExpectFailure(row.File, row.Prefix, row.Reason());
  }
}

TEST_F(DownloaderTest, NamesPointingOutsideTheDestinationAreRefused) {
  const std::string content = "would land outside\n";
  // A route for the escaping path exists, so a request for it would succeed; the run must still
  // make no request.
  server.Route("/app/../outside.txt", TTestHttpResponse::Ok(content));
  const std::string archive = MakePackage({{"a.txt", content}});
  const std::string outside = tmp / "outside.txt";
  for (const bool fromPackage : {false, true}) {
    const char* name = fromPackage ? "from a package" : "from the web";
    SCOPED_TRACE(name);
    std::printf("case: %s\n", name);
    Reset();
    if (fromPackage) package->Location = archive;
    // The destination's sibling, with a wrong digest: neither replaced nor deleted.
    WriteFile(outside, "not ours\n");
    Entry("../outside.txt", content);
    EXPECT_TRUE(RunOne()) << AllLines();
    EXPECT_EQ(lines, std::vector<std::string>{"#01 ../outside.txt" + kFailed +
                                              "File \"../outside.txt\" points outside the destination directory."});
    EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
    EXPECT_EQ(ReadFile(outside), "not ours\n");
    // The whole temporary tree, outside file included, must hold no temporaries afterwards.
    EXPECT_EQ(Leftovers(tmp.Path()), std::vector<std::string>{});
    EXPECT_EQ(Requests(), 0u);
  }
}

TEST_F(DownloaderTest, NamesBehindASymbolicLinkAreRefused) {
  // A runtime archive may unpack a link to a directory elsewhere; a listed
  // file behind it would be written there.
  const std::string content = "would land elsewhere\n";
  server.Route("/app/lib/x.txt", TTestHttpResponse::Ok(content));
  const std::string elsewhere = tmp / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Reset makes a new destination, so the link is created only after it.
  Reset();
  // The destination's "lib" is a link to a directory outside it; the entry "lib/x.txt" would
  // resolve there.
  std::filesystem::create_directory_symlink(elsewhere, descriptor->Destination + "/lib");
  Entry("lib/x.txt", content);
  EXPECT_TRUE(RunOne()) << AllLines();
  EXPECT_EQ(lines, std::vector<std::string>{"#01 lib/x.txt" + kFailed + "File \"lib/x.txt\" lies behind the symbolic link \"" +
                                            descriptor->Destination + "/lib\"."});
  // Nothing was written through the link, and no request was made.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(DownloaderTest, ConnectTimeoutEndsTheDownloader) {
  // A listener that never accepts, its queue filled: a further connection
  // is never answered.
  TFullBacklog listener;
  // The base points at the listener whose queue is full, so the connection attempt is never
  // answered.
  d().Base = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/app";
  Entry("a.txt", "content");
  // Far below the default time-out: only the short one ends it in time.
  EXPECT_TRUE(RunOne(1, [](TDownloader& dl) { dl.ConnectTimeout = 300ms; }, 10s)) << AllLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("#01 a.txt" + kFailed, 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), ("#01 a.txt" + kFailed).size());
  EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
  EXPECT_FALSE(Exists(Target("a.txt")));
}

TEST_F(DownloaderTest, StopKeepsTheBodySoFarAndTheNextRunFetchesOnlyTheRest) {
  // 32 MiB at 64 KiB per 50 ms: half a minute, unless the stop cuts it short.
  const int64_t size = int64_t{32} << 20;
  const std::string etag = "\"p1\"";
  // The route answers ranged requests with the ETag `etag`, so a later run can ask for the rest
  // with If-Range.
  server.Route("/app/big.bin", RangedPattern(size, etag, 50ms));
  Entry("big.bin", size, PatternSha1(size));
  TDownloaders downloaders = Start({3});
  const std::string partial = PartialPathFor(Target("big.bin"));
  // Waits until more than 1 MiB has reached the partial file, so there is something worth keeping.
  const auto arriving = [&] {
    std::error_code error;
    return fs::file_size(partial, error) > (1 << 20) && !error;
  };
  ASSERT_TRUE(PumpUntil(arriving, 20s)) << AllLines();
  downloaders[0]->Stop();
  // Events it posted before it left go to it while it still exists.
  PumpFor(500ms);
  downloaders.clear();
  // Quietly: no failure, no line; what arrived stays with its record.
  int64_t reported = 0;
  for (const TEvent& e : events) {
    EXPECT_EQ(e.State, stDownloading);
    reported += e.Amount;
  }
  // A stopped run reports only what arrived, never the whole size, and logs nothing.
  EXPECT_LT(reported, size);
  EXPECT_TRUE(lines.empty()) << AllLines();
  EXPECT_FALSE(Exists(Target("big.bin")));
  const int64_t kept = static_cast<int64_t>(fs::file_size(partial));
  // The record keeps the URL and the server's ETag, which the next run checks and sends back in
  // If-Range.
  const auto record = ReadPartialRecord(PartialRecordPathFor(Target("big.bin")));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Url, server.Url("/app/big.bin"));
  EXPECT_EQ(record->Validator, etag);

  // The next run asks for the rest only, and its progress events still add
  // up to the file's size.
  server.Route("/app/big.bin", RangedPattern(size, etag));
  // Cleared so the entry is taken again by the new downloader.
  d().Files[0]->Picked = false;
  events.clear();
  const size_t before = server.RequestCount();
  downloaders = Start({3});
  const auto whole = [&] {
    int64_t sum = 0;
    for (const TEvent& e : events) sum += e.Amount;
    // Two lines: the resume note and the completion line; the first run logged none.
    return sum == size && lines.size() >= 2;
  };
  EXPECT_TRUE(PumpUntil(whole, 60s)) << AllLines();
  Finish(downloaders);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The single request of the second run asks from exactly the kept byte count onward, on
  // condition that the ETag still holds.
  EXPECT_EQ(RangeAsked(requests.back()), "bytes=" + std::to_string(kept) + "- if " + etag);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "#03 big.bin Resuming with " + std::to_string(kept) + " bytes kept from an earlier run.",
                       "#03 big.bin"}));
  int64_t sum = 0;
  for (const TEvent& e : events) {
    EXPECT_EQ(e.State, stDownloading);
    sum += e.Amount;
  }
  // The kept bytes are reported in the second run too, so its events add up to the full size.
  EXPECT_EQ(sum, size);
  EXPECT_GT(events.size(), 1u);
  EXPECT_EQ(FileSha1Hex(Target("big.bin")), PatternSha1(size));
  EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
}

TEST_F(DownloaderTest, ProgressOfALargeFileAddsUpToItsSizeWhenFetchedAndWhenKept) {
  // 24 MiB of pattern served in chunks with a 5 ms delay, so a fetch reports progress many times.
  const int64_t size = int64_t{24} << 20;
  server.Route("/app/big.bin", TTestHttpResponse::Pattern(size, 5ms));
  // The destination is not reset between passes, so the file fetched in the first pass is already
  // there in the second and is only verified.
  for (const TState state : {stDownloading, stVerifying}) {
    SCOPED_TRACE(state == stDownloading ? "fetched" : "kept");
    events.clear();
    lines.clear();
    d().Files.clear();
    d().TotalSize = 0;
    Entry("big.bin", size, PatternSha1(size));
    TDownloaders downloaders = Start({1});
    int64_t sum = 0;
    const auto done = [&] {
      sum = 0;
      for (const TEvent& e : events) sum += e.Amount;
      return sum == size && !lines.empty();
    };
    EXPECT_TRUE(PumpUntil(done, 60s)) << AllLines();
    Finish(downloaders);
    for (const TEvent& e : events) EXPECT_EQ(e.State, state);
    EXPECT_EQ(sum, size);
    // Short of the size until the file is done: only the last event reaches it.
    int64_t running = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_LT(running += events[i].Amount, size);
    // Verification of a kept file may report in one event, so more than one is required only when
    // fetching.
    if (state == stDownloading) {
      EXPECT_GT(events.size(), 1u);
    }
  }
}

TEST_F(DownloaderTest, TakesFilesOutOfAPackage) {
  const std::string a = "first\n", b = Content(5000, 2);
  package->Location = MakePackage({{"a.txt", a}, {"sub/dir/b.bin", b}, {"unlisted.txt", "x"}});
  Entry("a.txt", a);
  Entry("sub/dir/b.bin", b, "+x");
  TDownloaders downloaders = Start({1});
  EXPECT_TRUE(PumpUntil([&] { return events.size() >= 2 && lines.size() >= 2; })) << AllLines();
  Finish(downloaders);
  EXPECT_EQ(lines, (std::vector<std::string>{"#01 a.txt", "#01 sub/dir/b.bin"}));
  EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, static_cast<int64_t>(a.size())},
                                         {1, stDownloading, static_cast<int64_t>(b.size())}}));
  EXPECT_EQ(ReadFile(Target("a.txt")), a);
  EXPECT_EQ(ReadFile(Target("sub/dir/b.bin")), b);
  // The "+x" entry ends with mode 0755.
  EXPECT_EQ(ModeOf(Target("sub/dir/b.bin")), 0755u);
  // A file in the package but not in the list is not extracted.
  EXPECT_FALSE(Exists(Target("unlisted.txt")));
  // No HTTP request is made at all.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(DownloaderTest, PackageEntriesThatFail) {
  const std::string a = "first\n", big = Content(1000, 3);
  const std::string archive = MakePackage({{"a.txt", a}, {"big.bin", big}});
  struct TRow {
    const char* Name;
    std::string File;
    int64_t Size;
    std::string Sha1;
    std::string Reason;
  } rows[] = {
      {"missing from the package", "absent.txt", 6, Sha1Of(a), "Unable to fetch."},
      {"larger than declared", "big.bin", 10, Sha1Of(big.substr(0, 10)),
       ZipMessage(archive, "big.bin", 10, tmp / "scratch")},
      {"digest in capitals", "a.txt", static_cast<int64_t>(a.size()), Upper(Sha1Of(a)),
       "New fetched file hash does not match."},
      {"another file's digest", "a.txt", static_cast<int64_t>(a.size()), Sha1Of(big),
       "New fetched file hash does not match."},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    package->Location = archive;
    Entry(row.File, row.Size, row.Sha1);
    EXPECT_TRUE(RunOne()) << AllLines();
    ExpectFailure(row.File, "#01 " + row.File, row.Reason);
  }
}

// An entry whose unpack field names a platform is an archive that is unpacked into the destination
// only when that name is this machine's platform; the archive itself always stays at its target.
TEST_F(DownloaderTest, RuntimeArchiveIsUnpackedOnlyForThisPlatform) {
  const std::string java = "#!/bin/sh\necho runtime\n", modules = Content(3000, 5);
  const std::string archivePath = MakePackage({{"jre/bin/java", java}, {"jre/lib/modules", modules}});
  const std::string archive = ReadFile(archivePath);
  Serve("jre.zip", archive);
  const std::string self = GetPlatform();
  // A platform name that is not this machine's.
  const std::string other = self == "linux64" ? "linux32" : "linux64";
  const int64_t size = static_cast<int64_t>(archive.size());
  struct TRow {
    const char* Name;
    std::string Platform;
    bool Present;
    // Files from the archive already in place before the run; their inodes are recorded so any
    // re-extraction would show.
    std::vector<std::string> InPlace;  // unpacked files there before
    TState State;
    size_t Requests;
    bool Unpacked;
  } rows[] = {
      {"this platform, fetched and unpacked", self, false, {}, stDownloading, 1, true},
      {"this platform, kept and already unpacked", self, true, {"jre/bin/java", "jre/lib/modules"}, stVerifying, 0,
       true},
      {"this platform, kept, one unpacked file missing", self, true, {"jre/lib/modules"}, stVerifying, 0, true},
      {"other platform, kept", other, true, {}, stVerifying, 0, false},
      {"other platform, fetched", other, false, {}, stDownloading, 1, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    Entry("jre.zip", archive, "", row.Platform);
    if (row.Present) WriteFile(Target("jre.zip"), archive);
    std::map<std::string, ino_t> before;
    for (const std::string& file : row.InPlace) {
      WriteFile(Target(file), file == "jre/bin/java" ? java : modules);
      before[file] = InodeOf(Target(file));
    }
    EXPECT_TRUE(RunOne()) << AllLines();
    EXPECT_EQ(events, (std::vector<TEvent>{{1, row.State, size}}));
    EXPECT_EQ(Requests(), row.Requests);
    if (row.Unpacked) {
      EXPECT_EQ(ReadFile(Target("jre/bin/java")), java);
      EXPECT_EQ(ReadFile(Target("jre/lib/modules")), modules);
    } else {
      EXPECT_FALSE(Exists(Target("jre")));
    }
    // What was in place is not unpacked again.
    for (const auto& [file, inode] : before) EXPECT_EQ(InodeOf(Target(file)), inode) << file;
    // The archive file itself is left at its target in every case.
    EXPECT_EQ(ReadFile(Target("jre.zip")), archive);
  }
}

// The base and the name are joined with a "/" even when the base already ends in one; the server
// still serves the file at that path.
TEST_F(DownloaderTest, BaseEndingInSlashGivesADoubleSlash) {
  Serve("a.txt", "content");
  d().Base = server.Url("/app/");
  Entry("a.txt", "content");
  EXPECT_TRUE(RunOne()) << AllLines();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/app//a.txt");
  // The amount 7 is the length of "content".
  EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, 7}}));
  EXPECT_EQ(ReadFile(Target("a.txt")), "content");
}

// A 64 KiB file system at `dir`, in a mount namespace of this process's
// own; the reason when it cannot be had.
std::string MountSmallDisk(const std::string& dir) {
  // A mount namespace of the process's own keeps the small file system out of every other
  // process's view; making "/" recursively private stops the mount from propagating out. Returns
  // an empty string on success, otherwise the step and errno text.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

TEST_F(DownloaderTest, FullDiskGivesTheAdviceForLinux) {
  const std::string small = tmp / "small";
  fs::create_directories(small);
  const std::string reason = MountSmallDisk(small);
  if (!reason.empty()) GTEST_SKIP() << "no small file system to fill: " << reason;
  // Detaches the small mount when the test leaves, including after a failed assertion.
  struct TUnmount {
    std::string dir;
    ~TUnmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};

  // 256 KiB cannot fit in the 64 KiB file system, so every write path runs out of space.
  const int64_t size = 256 * 1024;
  server.Route("/app/big.bin", TTestHttpResponse::Pattern(size));
  const std::string archive = MakePackage({{"big.bin", Content(static_cast<size_t>(size), 9)}});
  for (const bool fromPackage : {false, true}) {
    const char* name = fromPackage ? "from a package" : "from the web";
    SCOPED_TRACE(name);
    std::printf("case: %s\n", name);
    Reset();
    // Set after Reset, which otherwise points the destination at a fresh directory on the ordinary
    // disk.
    d().Destination = small;
    if (fromPackage) package->Location = archive;
    Entry("big.bin", size, std::string(40, '0'));
    EXPECT_TRUE(RunOne()) << AllLines();
    ExpectFailure("big.bin", "#01 big.bin",
                  "Disk Full. There is a known problem with Linux, try to restart the browser or the entire OS.");
  }
}

TEST_F(DownloaderTest, ResumesAPartialFileOnlyWhenItIsTheSameFile) {
  const std::string content = Content(300000, 11);
  const std::string etag = "\"v1\"";
  const int64_t size = static_cast<int64_t>(content.size());
  // The first 100000 of 300000 bytes: a correct partial. `garbage` has the same length but other
  // bytes.
  const std::string head = content.substr(0, 100000);
  const std::string garbage = Content(100000, 12);
  struct TRow {
    const char* Name;
    std::function<void()> Serve;
    std::string Partial;
    std::string RecordValidator;
    std::string RecordSha1;  // empty: the entry's
    std::string ListedSha1;  // empty: the content's
    std::vector<std::string> Asked;
    std::vector<std::string> Lines;
  };
  // Logged when an earlier run's bytes are taken up; the rows expect it whenever a range request
  // is made.
  const std::string resuming = "#01 f.bin Resuming with 100000 bytes kept from an earlier run.";
  const std::string failed = "#01 f.bin" + kFailed + "New fetched file hash does not match.";
  const std::string again = "#01 f.bin WARNING: Resumed file hash does not match. Fetching it again from zero.";
  TRow rows[] = {
      {"server honours ranges (206)", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); }, head, etag, "",
       "", {"bytes=100000- if " + etag}, {resuming, "#01 f.bin"}},
      {"server ignores ranges (200)", [&] { server.Route("/app/f.bin", TTestHttpResponse::Ok(content)); }, head, etag,
       "", "", {"bytes=100000- if " + etag}, {resuming, "#01 f.bin"}},
      {"file changed since (If-Range fails, 200)", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); },
       head, "\"v0\"", "", "", {"bytes=100000- if \"v0\""}, {resuming, "#01 f.bin"}},
      {"no validator recorded", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); }, head, "", "", "",
       {"bytes=100000-"}, {resuming, "#01 f.bin"}},
      {"partial larger than the file", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); },
       content + "more", etag, "", "", {"whole"}, {"#01 f.bin"}},
      {"record for another digest", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); }, head, etag,
       Sha1Of("another file"), "", {"whole"}, {"#01 f.bin"}},
      {"resumed bytes end in a wrong digest", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); }, garbage,
       etag, "", "", {"bytes=100000- if " + etag, "whole"}, {resuming, again, "#01 f.bin"}},
      {"still wrong when fetched from zero", [&] { server.Route("/app/f.bin", RangedBody(content, etag)); }, garbage,
       etag, "", Sha1Of("neither of them"), {"bytes=100000- if " + etag, "whole"},
       {resuming, again, failed}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    row.Serve();
    const std::string listed = row.ListedSha1.empty() ? Sha1Of(content) : row.ListedSha1;
    Entry("f.bin", size, listed);
    // The record's fields: the file's URL, its size, the digest it was made for (the entry's
    // unless the row gives another) and the validator.
    WritePartial(Target("f.bin"), row.Partial,
                 {FileUrl(d().Base, "f.bin"), size, row.RecordSha1.empty() ? listed : row.RecordSha1,
                  row.RecordValidator});
    EXPECT_TRUE(RunOne()) << AllLines();
    std::vector<std::string> asked;
    const auto requests = server.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) asked.push_back(RangeAsked(requests[i]));
    EXPECT_EQ(asked, row.Asked);
    EXPECT_EQ(lines, row.Lines);
    // The last row is the only one whose last line is the failure.
    if (row.Lines.back() == failed) {
      EXPECT_FALSE(Exists(Target("f.bin")));
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
    } else {
      EXPECT_EQ(ReadFile(Target("f.bin")), content);
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, size}}));
    }
    EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
  }
}

TEST_F(DownloaderTest, TransientFaultsAreTriedAgainWhereTheBodyStopped) {
  const std::string content = Content(200000, 21);
  const std::string etag = "\"r1\"";
  const std::string drip = "slow but not silent";
  struct TRow {
    const char* Name;
    // `n` counts requests to the route, starting at 1, so an answer can change after the first
    // attempt.
    std::function<TTestHttpResponse(int n, const TTestHttpRequest& request)> Answer;  // n counts from 1
    std::vector<std::string> Asked;  // as the lines: "*" stands for any text
    std::vector<std::string> Lines;
    bool Fetched;
  };
  // Serves `content` with the ETag and answers Range requests with the rest.
  const auto ranged = RangedBody(content, etag);
  TRow rows[] = {
      {"connection reset after half the body",
       [&](int n, const TTestHttpRequest& request) {
         if (n > 1) return ranged(request);
         // The first answer drops the connection after 100000 bytes, with the ETag set so the
         // retry can use If-Range.
         TTestHttpResponse response = TTestHttpResponse::Reset(content, 100000);
         response.Headers.emplace_back("ETag", etag);
         return response;
       },
       {"whole", "bytes=100000- if " + etag},
       {"#01 f.bin RETRY 1/3 in 20 ms: *", "#01 f.bin"}, true},
      {"503 with Retry-After",
       [&](int n, const TTestHttpRequest&) {
         if (n > 1) return TTestHttpResponse::Ok(content);
         TTestHttpResponse busy = TTestHttpResponse::WithStatus(503, "busy");
         // Retry-After of 1 second sets the pause to 1000 ms instead of RetryPause; nothing was
         // kept, so the retry asks for the whole file.
         busy.Headers.emplace_back("Retry-After", "1");
         return busy;
       },
       {"whole", "whole"},
       {"#01 f.bin RETRY 1/3 in 1000 ms: Unexpected response status code: 503; 0 bytes kept.", "#01 f.bin"}, true},
      {"404 is not tried again", [&](int, const TTestHttpRequest&) { return TTestHttpResponse::WithStatus(404, "no"); }, {"whole"},
       {"#01 f.bin" + kFailed + "Unexpected response status code: 404"}, false},
      {"a stall every time", [&](int, const TTestHttpRequest&) { return TTestHttpResponse::Stall(content, 10); },
       {"whole", "bytes=10-", "bytes=10-", "bytes=10-"},
       {"#01 f.bin RETRY 1/3 in 20 ms: No data received for 300 ms; 10 bytes kept.",
        "#01 f.bin RETRY 2/3 in 40 ms: No data received for 300 ms; 10 bytes kept.",
        "#01 f.bin RETRY 3/3 in 80 ms: No data received for 300 ms; 10 bytes kept.",
        "#01 f.bin" + kFailed + "No data received for 300 ms"},
       false},
      {"a slow drip every time",
       [&](int, const TTestHttpRequest&) {
         TTestHttpResponse response;
         response.GeneratorSize = static_cast<int64_t>(content.size());
         // A copy: the server may still be dripping when the test has ended.
         response.Generator = [drip](int64_t offset, char* buffer, size_t) -> size_t {
           // One byte per 100 ms is about 10 bytes per second, far below the 1000 required over a
           // 700 ms window; how far each attempt got varies, hence the "*" patterns.
           std::this_thread::sleep_for(100ms);
           buffer[0] = drip[static_cast<size_t>(offset) % drip.size()];
           return 1;
         };
         return response;
       },
       {"whole", "bytes=*-", "bytes=*-", "bytes=*-"},
       {"#01 f.bin RETRY 1/3 in 20 ms: Fewer than 1000 bytes per second received over 700 ms; * bytes kept.",
        "#01 f.bin RETRY 2/3 in 40 ms: Fewer than 1000 bytes per second received over 700 ms; * bytes kept.",
        "#01 f.bin RETRY 3/3 in 80 ms: Fewer than 1000 bytes per second received over 700 ms; * bytes kept.",
        "#01 f.bin" + kFailed + "Fewer than 1000 bytes per second received over 700 ms"},
       false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    // The counter is shared through a shared_ptr so the handler on the server's thread keeps it
    // alive; atomic because the server's thread increments it.
    auto count = std::make_shared<std::atomic<int>>(0);
    server.Route("/app/f.bin", [&, count](const TTestHttpRequest& request) {
      return row.Answer(++*count, request);
    });
    Entry("f.bin", content);
    EXPECT_TRUE(RunOne(1,
                       [](TDownloader& dl) {
                         // 300 ms without data counts as a stall; the first retry waits 20 ms.
                         dl.StallTimeout = 300ms;
                         dl.RetryPause = 20ms;
                         // Fewer than 1000 bytes per second over 700 ms counts as too slow.
                         dl.MinimumRate = 1000;
                         dl.RateWindow = 700ms;
                       },
                       60s))
        << AllLines();
    std::vector<std::string> asked;
    const auto requests = server.Requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) asked.push_back(RangeAsked(requests[i]));
    // Requests and lines are compared as patterns, "*" standing for counts and reasons that vary
    // between runs.
    EXPECT_TRUE(MatchAll(asked, row.Asked)) << ::testing::PrintToString(asked);
    EXPECT_TRUE(MatchAll(lines, row.Lines)) << AllLines();
    if (row.Fetched) {
      EXPECT_EQ(ReadFile(Target("f.bin")), content);
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, static_cast<int64_t>(content.size())}}));
    } else {
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
      EXPECT_FALSE(Exists(Target("f.bin")));
    }
    // A file this small is not worth keeping in part for a later run.
    EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
  }
}

// Whatever stands at the target that is not a regular file must not be read for its digest or
// written through.
TEST_F(DownloaderTest, OddThingsAtATargetAreNeverReadAsFiles) {
  const std::string content = "the real file\n";
  Serve("a.txt", content);
  const std::string outside = tmp / "outside.txt";
  const std::string refetched = "#01 a.txt WARNING: Hash does not match. Re-downloading.";
  struct TRow {
    const char* Name;
    std::function<void(const std::string& target)> Make;
    std::string Chmod;
    // Empty means the row expects the failure line for a directory, built in the loop.
    std::string Line;  // empty: the failure line for a directory
    bool Fetched;
  } rows[] = {
      {"FIFO", [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); }, "", refetched, true},
      {"link to /dev/zero", [](const std::string& t) { fs::create_symlink("/dev/zero", t); }, "", refetched, true},
      {"directory", [](const std::string& t) { WriteFile(t + "/inside.txt", "mine\n"); }, "", "", false},
      {"link to a file outside with other content",
       [&](const std::string& t) {
         WriteFile(outside, "not this\n");
         fs::create_symlink(outside, t);
       },
       "", refetched, true},
      {"link to a file outside that needs +x",
       [&](const std::string& t) {
         WriteFile(outside, content);
         fs::create_symlink(outside, t);
       },
       "+x", refetched, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    Reset();
    // Removed so each row starts without the outside file; only rows that make it have one.
    fs::remove(outside);
    Entry("a.txt", content, row.Chmod);
    row.Make(Target("a.txt"));
    // Content and mode outside as they were before the run, checked afterwards only for rows that
    // made it.
    const std::string outsideBefore = Exists(outside) ? ReadFile(outside) : "";
    const mode_t outsideMode = Exists(outside) ? ModeOf(outside) : 0;
    EXPECT_TRUE(RunOne(1, {}, 10s)) << AllLines();
    if (row.Fetched) {
      EXPECT_EQ(lines, std::vector<std::string>{row.Line});
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, static_cast<int64_t>(content.size())}}));
      // symlink_status looks at the name itself, so the target must now be a regular file, not a
      // link to one.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Target("a.txt"))));
      EXPECT_EQ(ReadFile(Target("a.txt")), content);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"#01 a.txt" + kFailed + "\"" + Target("a.txt") +
                                                "\" is a directory where the file belongs."});
      EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
      EXPECT_EQ(ReadFile(Target("a.txt/inside.txt")), "mine\n");
    }
    if (!outsideBefore.empty()) {
      EXPECT_EQ(ReadFile(outside), outsideBefore);
      EXPECT_EQ(ModeOf(outside), outsideMode);
    }
    EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
  }
}

// Each name maps to the path the server must see: space, "#", "?", tab and bytes above 0x7F are
// percent-encoded in capitals, while "%" and the sub-delimiters, ":", "@", "-", "_", "~", "." and
// "/" are sent as they stand.
TEST_F(DownloaderTest, NamesAreRequestedWithOnlyTheBytesAUrlCannotCarryEncoded) {
  struct TRow {
    std::string Name;
    std::string Requested;
  } rows[] = {
      {"a b.txt", "/app/a%20b.txt"},     {"c#d.txt", "/app/c%23d.txt"},   {"e?f.txt", "/app/e%3Ff.txt"},
      {"g%41.txt", "/app/g%41.txt"},     {"\xC3\xA9t\xC3\xA9.txt", "/app/%C3%A9t%C3%A9.txt"},
      {"tab\there.txt", "/app/tab%09here.txt"}, {"sub/plain-_~.!$&'()*+,;=:@.txt", "/app/sub/plain-_~.!$&'()*+,;=:@.txt"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name.c_str());
    Reset();
    const std::string content = "content of " + row.Name;
    // The route is the encoded path; a request for any other form would not find it.
    server.Route(row.Requested, TTestHttpResponse::Ok(content));
    Entry(row.Name, content);
    EXPECT_TRUE(RunOne()) << AllLines();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().Target, row.Requested);
    EXPECT_EQ(ReadFile(Target(row.Name)), content);
  }
}

TEST_F(DownloaderTest, ALongLegalNameIsFetchedAndResumed) {
  // 250 bytes: legal on every Linux file system; its temporaries must be too.
  const std::string name = std::string(246, 'n') + ".bin";
  const std::string content = Content(5000, 31);
  server.Route("/app/" + name, RangedBody(content, "\"l1\""));
  Entry(name, content);
  // A 1000-byte partial with a matching record, so the run must resume, not start over.
  WritePartial(Target(name), content.substr(0, 1000),
               {FileUrl(d().Base, name), static_cast<int64_t>(content.size()), Sha1Of(content), "\"l1\""});
  EXPECT_TRUE(RunOne()) << AllLines();
  EXPECT_EQ(lines.back(), "#01 " + name);
  EXPECT_EQ(ReadFile(Target(name)), content);
  EXPECT_EQ(RangeAsked(server.Requests().back()), "bytes=1000- if \"l1\"");
  EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
}

TEST_F(DownloaderTest, TheSweepRemovesOnlyTheLauncherOwnLeftoversThatNoLiveRunHolds) {
  const std::string content = Content(3000, 41);
  Serve("lib/a.bin", content);
  Entry("lib/a.bin", content);
  // Listed files named like temporaries are the application's own.
  const std::string listedOdd = "lib/" + PartialLeafFor("other.bin");
  Serve(listedOdd, "listed\n");
  Entry(listedOdd, "listed\n");
  WriteFile(Target(listedOdd), "listed\n");
  // A process that has ended: its unpacking temporaries are nobody's.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  char unpackName[64];
  // An unpacking temporary named with the dead process's pid in hex.
  std::snprintf(unpackName, sizeof unpackName, ".vorn-unpack-%x-1f.part", static_cast<unsigned>(dead));
  const std::string dest = d().Destination;
  // Leftovers that must go: an old partial and its record, the dead process's unpacking temporary,
  // and a record whose partial is gone.
  const std::vector<std::string> stale = {
      dest + "/" + PartialLeafFor("old.bin"),
      dest + "/" + PartialRecordLeafFor("old.bin"),
      dest + "/runtime/lib/" + unpackName,
      dest + "/" + PartialRecordLeafFor("gone.bin"),
  };
  for (const std::string& file : stale) WriteFile(file, "left behind\n");
  // Names that only look like ours (an older build's "NAME.part-XXXXXX"
  // among them, which a user's file may bear), and a partial that a live
  // run holds.
  const std::vector<std::string> others = {
      dest + "/notes.part",
      dest + "/data.part-12345",
      dest + "/lib/a.bin.part-Ab3dE9",
      dest + "/sub/notes.part-abc123",
      dest + "/.vorn-dl-xyz.part",
      dest + "/.vorn-unpack-zz.part",
      dest + "/runtime/lib/modules",
      dest + "/" + PartialLeafFor("held.bin"),
      dest + "/" + PartialRecordLeafFor("held.bin"),
  };
  for (const std::string& file : others) WriteFile(file, "keep me\n");
  const std::string held = dest + "/" + PartialLeafFor("held.bin");
  // flock holds an exclusive lock on the held partial for 30 seconds, as a live run would.
  TBackgroundProgram holder({"/usr/bin/flock", "-x", held, "/bin/sleep", "30"});
  ASSERT_TRUE(PumpUntil(
      [&] {
        const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return locked;
      },
      10s));
  // A link named like a partial, to a file outside: neither goes.
  const std::string outside = tmp / "outside.txt";
  WriteFile(outside, "outside\n");
  // A link with a partial's name pointing outside; the sweep must remove neither the link nor its
  // target.
  const std::string link = dest + "/" + PartialLeafFor("linked.bin");
  fs::create_symlink(outside, link);
  // The listed file's own partial is resumed, not swept.
  WritePartial(Target("lib/a.bin"), content.substr(0, 1000),
               {FileUrl(d().Base, "lib/a.bin"), static_cast<int64_t>(content.size()), Sha1Of(content), ""});
  TDownloaders downloaders = Start({1, 2});
  // Two events for the two entries; three lines: the kept listed file, the resume note and the
  // completed fetch.
  EXPECT_TRUE(PumpUntil([&] { return events.size() >= 2 && lines.size() >= 3; })) << AllLines();
  Finish(downloaders);
  // Whichever of the two took each file: the lines without their numbers.
  std::vector<std::string> unnumbered;
  // Drops the "#NN " prefix, since either downloader may take either file.
  for (const std::string& line : lines) unnumbered.push_back(line.substr(line.find(' ') + 1));
  std::sort(unnumbered.begin(), unnumbered.end());
  EXPECT_EQ(unnumbered, (std::vector<std::string>{"lib/" + PartialLeafFor("other.bin") + " Hash Matched. Skip.",
                                                  "lib/a.bin", "lib/a.bin Resuming with 1000 bytes kept from an earlier run."}))
      << AllLines();
  EXPECT_EQ(ReadFile(Target("lib/a.bin")), content);
  EXPECT_EQ(ReadFile(Target(listedOdd)), "listed\n");
  // Only the four stale leftovers are gone; everything else is untouched.
  for (const std::string& file : stale) EXPECT_FALSE(Exists(file)) << file;
  for (const std::string& file : others) EXPECT_EQ(ReadFile(file), "keep me\n") << file;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(outside), "outside\n");
  // Ends the lock holder instead of waiting out its 30 seconds.
  holder.Kill();
}

TEST_F(DownloaderTest, WhatStandsAtAPartialNameIsRemovedAsANameAndTheFileStartsFromZero) {
  const std::string content = Content(5000, 51);
  const std::string outside = tmp / "outside.bin";
  // The partial's record names the right file, made from the public
  // descriptor: only what stands at the partial's name is wrong.
  struct TRow {
    const char* Name;
    std::function<void(const std::string& partial)> Make;
    bool NeedsRoot;
  } rows[] = {
      {"hard link to a file outside", [&](const std::string& p) { ASSERT_EQ(::link(outside.c_str(), p.c_str()), 0); },
       false},
      {"symbolic link to a file outside", [&](const std::string& p) { fs::create_symlink(outside, p); }, false},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"nothing: a record alone", [](const std::string&) {}, false},
      {"another user's file",
       [&](const std::string& p) {
         // A partial owned by another user with correct leading bytes; chown to another owner
         // needs root, so the row is skipped otherwise.
         WriteFile(p, content.substr(0, 1000));
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::printf("case: %s\n", row.Name);
    // The row is skipped and noted on stdout when not running as root.
    if (row.NeedsRoot && ::geteuid() != 0) {
      std::printf("  skipped: needs root to give a file away\n");
      continue;
    }
    Reset();
    // The file outside begins like the right content, as an attacker
    // would make it to be taken up.
    WriteFile(outside, content.substr(0, 1000) + "and the rest of the outside file\n");
    const std::string outsideBefore = ReadFile(outside);
    Serve("f.bin", content);
    Entry("f.bin", content);
    row.Make(PartialPathFor(Target("f.bin")));
    WritePartialRecord(PartialRecordPathFor(Target("f.bin")),
                       {FileUrl(d().Base, "f.bin"), static_cast<int64_t>(content.size()), Sha1Of(content), ""});
    EXPECT_TRUE(RunOne(1, {}, 10s)) << AllLines();
    EXPECT_EQ(lines, std::vector<std::string>{"#01 f.bin"});
    EXPECT_EQ(ReadFile(Target("f.bin")), content);
    // Whatever stood at the partial's name was discarded, and the whole file was asked for.
    EXPECT_EQ(RangeAsked(server.Requests().back()), "whole");
    // The outside file is unchanged through every kind of link.
    EXPECT_EQ(ReadFile(outside), outsideBefore);
    EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
  }
}

TEST_F(DownloaderTest, AWrongPartialAnswerStartsTheFileAgainFromZeroOnce) {
  const std::string content = Content(300000, 61);
  const int64_t size = static_cast<int64_t>(content.size());
  const std::string etag = "\"w1\"";
  const auto ranged = RangedBody(content, etag);
  // A 206 answer to the request for the rest that does not continue it.
  struct TWrong {
    const char* Name;
    std::function<TTestHttpResponse()> Answer;
    // The reason that appears in the warning line before the fetch from zero.
    std::string Reason;  // as logged
  } wrongs[] = {
      {"Content-Range for other bytes",
       [&] { return WithHeader(TTestHttpResponse::WithStatus(206, content.substr(50000)), "Content-Range",
                               "bytes 50000-299999/300000"); },
       "Unexpected range in a partial answer: \"bytes 50000-299999/300000\" for a request from byte 100000"},
      {"no Content-Range", [&] { return TTestHttpResponse::WithStatus(206, content.substr(100000)); },
       "Unexpected range in a partial answer: \"\" for a request from byte 100000"},
      {"range ending early",
       [&] { return WithHeader(TTestHttpResponse::WithStatus(206, content.substr(100000, 1000)), "Content-Range",
                               "bytes 100000-100999/300000"); },
       "Unexpected range in a partial answer: bytes 100000-100999/300000 for a file of 300000 bytes"},
      {"body longer than the rest",
       [&] { return WithHeader(TTestHttpResponse::WithStatus(206, content.substr(100000) + "more"), "Content-Range",
                               "bytes 100000-299999/*"); },
       "The response body is larger than the limit of 300000 bytes"},
  };
  const std::string resuming = "#01 f.bin Resuming with 100000 bytes kept from an earlier run.";
  for (const TWrong& wrong : wrongs) {
    // One wrong answer is recovered by a single fetch from zero; a second wrong answer to that
    // fetch ends the run, with no third attempt.
    for (const int times : {1, 2}) {
      const std::string name = std::string(wrong.Name) + (times == 1 ? ", once" : ", twice");
      SCOPED_TRACE(name);
      std::printf("case: %s\n", name.c_str());
      Reset();
      auto count = std::make_shared<std::atomic<int>>(0);
      // The counter and `times` are copied into the handler; `wrong` and `ranged` outlive the run
      // within this iteration.
      server.Route("/app/f.bin", [&, count, times](const TTestHttpRequest& request) {
        // The second wrong answer comes to a request for the whole file.
        return ++*count <= times ? wrong.Answer() : ranged(request);
      });
      Entry("f.bin", content);
      WritePartial(Target("f.bin"), content.substr(0, 100000), {FileUrl(d().Base, "f.bin"), size, Sha1Of(content), etag});
      EXPECT_TRUE(RunOne()) << AllLines();
      std::vector<std::string> asked;
      const auto requests = server.Requests();
      for (size_t i = requestsBefore; i < requests.size(); ++i) asked.push_back(RangeAsked(requests[i]));
      const std::string again = "#01 f.bin WARNING: " + wrong.Reason + ". Fetching it again from zero.";
      // Exactly two requests either way: the range request, then one for the whole file.
      EXPECT_EQ(asked, (std::vector<std::string>{"bytes=100000- if " + etag, "whole"}));
      if (times == 1) {
        EXPECT_EQ(lines, (std::vector<std::string>{resuming, again, "#01 f.bin"}));
        EXPECT_EQ(ReadFile(Target("f.bin")), content);
        EXPECT_EQ(events, (std::vector<TEvent>{{1, stDownloading, size}}));
      } else {
        ASSERT_EQ(lines.size(), 3u) << AllLines();
        EXPECT_EQ(lines[1], again);
        // When the whole-file request also gets the wrong answer, any reason is accepted after the
        // failure separator.
        EXPECT_TRUE(Matches(lines[2], "#01 f.bin" + kFailed + "*")) << lines[2];
        EXPECT_FALSE(Exists(Target("f.bin")));
        EXPECT_EQ(events, (std::vector<TEvent>{{1, stFailed, 0}}));
      }
      // Neither outcome leaves a partial or record behind.
      EXPECT_EQ(Leftovers(d().Destination), std::vector<std::string>{});
    }
  }
}

}  // namespace
