// The event log: standard output at once, the buffer through the main
// thread, and batches into the system log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/Logger.h"
#include "app/UniversalThread.h"
#include "platform/Application.h"
#include "platform/EventLog.h"

namespace {

// Each test gets a fresh headless application and a log that writes into an anonymous temporary
// file. TearDown takes them apart in the reverse of the order SetUp made them, so the file is
// closed only after the log is gone.
class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Application = new TApplication(CreateHeadlessWidgetSet());
    out_ = std::tmpfile();
    log_ = std::make_unique<TLog>(out_);
  }
  void TearDown() override {
    log_.reset();
    delete Application;
    std::fclose(out_);
  }
  // Reads the file with pread at explicit offsets, so the stream's own position is left alone. It
  // sees only what has already reached the file: a line still held in the stdio buffer would be
  // missing, and the "at once" checks rely on exactly that.
  std::string Written() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      // Zero at the end of the file and a negative value on error both end the loop with the text
      // gathered so far.
      ssize_t n = ::pread(fileno(out_), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }
  std::FILE* out_ = nullptr;
  std::unique_ptr<TLog> log_;
};

TEST_F(LoggerTest, MainThreadLineReachesOutputBufferAndHandlerAtOnce) {
  std::vector<std::string> shown;
  log_->OnRecordAdded = [&](TLog* sender, const std::string& line) {
    EXPECT_EQ(sender, log_.get());
    shown.push_back(line);
  };
  log_->Add("ERROR: Nothing to Load.");
  EXPECT_EQ(Written(), "ERROR: Nothing to Load.\n");
  EXPECT_EQ(shown, std::vector<std::string>{"ERROR: Nothing to Load."});
  // ExtractText hands the buffer over and empties it, so the second call returns nothing.
  EXPECT_EQ(log_->ExtractText(), "ERROR: Nothing to Load.\n");
  EXPECT_EQ(log_->ExtractText(), "");
}

TEST_F(LoggerTest, WorkerLinesReachOutputAtOnceAndTheBufferOnlyThroughTheMainThread) {
  constexpr int kThreads = 3, kLines = 50;
  std::vector<std::unique_ptr<TUniversalThread>> workers;
  // All flags start true. A thread clears its own flag when one of its lines is not in the file
  // right after Add returned.
  std::vector<bool> seenAtOnce(kThreads, true);
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::make_unique<TUniversalThread>([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "t" + std::to_string(t) + " " + std::to_string(i);
        log_->Add(line);
        if (Written().find(line + "\n") == std::string::npos) seenAtOnce[static_cast<size_t>(t)] = false;
      }
    }));
  }
  for (auto& w : workers) w->Start();
  for (auto& w : workers) w->WaitFor();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(seenAtOnce[static_cast<size_t>(t)]) << "thread " << t;
  // The workers have joined, but no queued call has run yet, so an empty buffer shows that worker
  // lines reach it only through the main thread's queue.
  EXPECT_EQ(log_->ExtractText(), "") << "lines entered the buffer off the main thread";

  // Runs the queued calls on this thread, which moves all 150 worker lines into the buffer.
  Application->ProcessPendingCalls();
  const std::string text = log_->ExtractText();
  // Per thread, the buffer keeps the order in which that thread added its lines.
  for (int t = 0; t < kThreads; ++t) {
    size_t last = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + "\n";
      size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_GE(at, last) << line;
      last = at;
    }
  }
}

// One log serves all cases, so each case must leave the buffer empty. A CR LF pair splits once,
// while a lone CR and a lone LF each split on their own.
TEST_F(LoggerTest, FlushWritesOneRecordPerLineAndEmptiesTheBuffer) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    bool asError;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"two lines as errors", {"Loading Descriptor: x", "FATAL: gone"}, true,
       {"[Error] Loading Descriptor: x", "[Error] FATAL: gone"}},
      {"line break inside a message", {"#01 a\r\n ^ FAILED: Unable to fetch."}, true,
       {"[Error] #01 a", "[Error]  ^ FAILED: Unable to fetch."}},
      {"bare carriage return and line feed", {"a\rb\nc"}, false, {"[Warning] a", "[Warning] b", "[Warning] c"}},
      {"success as warnings", {"Done."}, false, {"[Warning] Done."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> records;
    // The writer collects only the message text; the priority is ignored here.
    TEventLog sink(nullptr, [&](int, const std::string& m) { records.push_back(m); });
    for (const auto& line : c.added) log_->Add(line);
    log_->FlushTo(sink, c.asError);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(log_->ExtractText(), "");
  }
}

TEST_F(LoggerTest, WorkerLineAfterShutdownStillReachesOutput) {
  // A closed main queue stands for shutdown: the worker's Add throws, yet its line must already be
  // in the output.
  TMainQueue::Instance().Close();
  bool refused = false;
  TUniversalThread worker([&] {
    try {
      log_->Add("late line");
    } catch (const std::exception&) {
      refused = true;
    }
  });
  worker.Start();
  worker.WaitFor();
  // Reopened before the checks, because the queue is a process-wide instance that later tests use.
  TMainQueue::Instance().Open();
  EXPECT_TRUE(refused);
  EXPECT_EQ(Written(), "late line\n");
}

}  // namespace
