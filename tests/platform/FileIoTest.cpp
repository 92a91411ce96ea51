// Whole-file reads and writes: caps, interruptions, and files replaced
// through a temporary.
#include "platform/FileIo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Leaves(const std::string& dir) {
  std::vector<std::string> leaves;
  for (const auto& entry : fs::directory_iterator(dir)) leaves.push_back(entry.path().filename().string());
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Interrupts the calling thread's blocking calls every half millisecond
// while it lives: a handler without SA_RESTART makes read and write return
// early, with EINTR or a short count.
class TInterruptions {
public:
  TInterruptions() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~TInterruptions() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  // For helper threads, so that the signals land on the thread under test
  // (and a write to a pipe closed early fails rather than ends the test).
  static void BlockHere() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

private:
  struct sigaction previous_ {};
};

TEST(FileIoTest, WritesAndReadsWholeThroughSignalsAndShortCounts) {
  // Far more than a pipe holds, so that both sides block again and again.
  const std::string data = Pattern(8 << 20);
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
      TInterruptions::BlockHere();
      char buffer[4096];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    });
    {
      TInterruptions interruptions;
      EXPECT_NO_THROW(WriteAll(fds[1], data, "pipe"));
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Slowly, so that the reader mostly waits on an empty pipe.
    const std::string sent = data.substr(0, 1 << 20);
    std::thread writer([&] {
      TInterruptions::BlockHere();
      for (size_t at = 0; at < sent.size();) {
        const ssize_t n = ::write(fds[1], sent.data() + at, std::min<size_t>(2048, sent.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      ::close(fds[1]);
    });
    std::optional<std::string> read;
    {
      TInterruptions interruptions;
      EXPECT_NO_THROW(read = ReadAllCapped(fds[0], sent.size(), "pipe"));
    }
    ::close(fds[0]);  // a writer still going after a failed read stops
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == sent) << "read " << read->size() << " of " << sent.size() << " bytes";
  }
}

TEST(FileIoTest, WriteFailuresSayDiskFullOrNameThePath) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  try {
    WriteAll(full, "x", "/somewhere/f");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "Disk Full");  // the downloader's advice hangs on this exact text
  }
  ::close(full);

  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  try {
    WriteAll(readOnly, "x", "/somewhere/f");
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "Unable to write \"/somewhere/f\": Bad file descriptor.");
  }
  ::close(readOnly);
}

TEST(FileIoTest, ReadsAreCappedAndStopAtTheCap) {
  TempDir dir;
  struct Row {
    const char* name;
    size_t size, cap;
    bool fits;
  };
  // 65536 is the reader's block: caps on both sides of it.
  const std::vector<Row> rows = {
      {"empty, cap 0", 0, 0, true},          {"one byte, cap 0", 1, 0, false},
      {"exactly the cap", 100, 100, true},   {"one byte over", 101, 100, false},
      {"a block at the cap", 65536, 65536, true}, {"over the cap by a block's edge", 65537, 65536, false},
      {"several blocks", 200000, 1 << 20, true},  {"several blocks, one over", 200001, 200000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / "f", content = Pattern(row.size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const std::optional<std::string> text = ReadFileCapped(path, row.cap);
    EXPECT_EQ(text.has_value(), row.fits);
    if (text) {
      EXPECT_TRUE(*text == content);
    }
  }

  // A source longer than the cap is never read to its end: here the end
  // would never come, and with nothing more to read at once a further read
  // fails instead of waiting.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  EXPECT_EQ(ReadAllCapped(fds[0], 4), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FileIoTest, ReadFileCappedOpensOnlyARegularFileAtThePath) {
  TempDir dir;
  std::ofstream(dir / "real") << "secret";
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // would block a plain open
  fs::create_directory(dir / "sub");
  for (const char* leaf : {"link", "fifo", "sub", "missing"}) {
    SCOPED_TRACE(leaf);
    EXPECT_THROW(ReadFileCapped(dir / leaf, 100), EFOpenError);
  }
}

TEST(FileIoTest, AtomicWriteReplacesWhateverStandsAtTheNameAndLeavesNoTemporary) {
  TempDir dir;
  const std::string outside = dir / "outside";
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> plant;
    mode_t mode;
  };
  const std::vector<Row> rows = {
      {"nothing", [](const std::string&) {}, 0644},
      {"an older file, stricter mode", [](const std::string& p) { std::ofstream(p) << "old"; }, 0600},
      {"a link to a file outside", [&](const std::string& p) { fs::create_symlink(outside, p); }, 0755},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(dir / "nowhere", p); }, 0640},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0644},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directory(dir / "d");
    std::ofstream(outside) << "keep";
    const std::string path = dir / "d/f";
    row.plant(path);
    WriteFileAtomically(path, "new content", row.mode);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFile(path), "new content");
    EXPECT_EQ(ModeOf(path), row.mode) << std::oct << ModeOf(path);  // exactly, whatever the umask
    EXPECT_EQ(ReadFile(outside), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(Leaves(dir / "d"), std::vector<std::string>{"f"});
    fs::remove_all(dir / "d");
  }

  // The longest name a directory holds still gets its temporary.
  const std::string longest = dir / std::string(NAME_MAX, 'n');
  EXPECT_NO_THROW(WriteFileAtomically(longest, "long", 0644));
  EXPECT_EQ(ReadFile(longest), "long");
}

TEST(FileIoTest, AFailedAtomicWriteThrowsItsTextAndLeavesNothingBehind) {
  TempDir dir;
  // A directory at the name: the rename fails once everything else is done.
  fs::create_directories(dir / "d/f/inside");
  try {
    WriteFileAtomically(dir / "d/f", "text", 0644, {.FailureText = "Unable to write the thing"});
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to write the thing: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(Leaves(dir / "d"), std::vector<std::string>{"f"});
  EXPECT_EQ(Leaves(dir / "d/f"), std::vector<std::string>{"inside"});

  // No directory to hold the temporary: the default text names the path.
  const std::string orphan = dir / "missing/f";
  try {
    WriteFileAtomically(orphan, "text", 0644);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), ("Unable to write \"" + orphan + "\": No such file or directory.").c_str());
  }
  EXPECT_EQ(Leaves(dir.Path()), std::vector<std::string>{"d"});
}

}  // namespace
