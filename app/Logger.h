#pragma once
// The event log: every line goes at once to standard output, through the
// main thread into a buffer (and the window's memo), and in batches from the
// buffer into the system log.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TEventLog;

// Carries one line from the adding thread to the main thread.
class TSynchronizedAddPayload {
public:
  explicit TSynchronizedAddPayload(std::string line) : Line(std::move(line)) {}
  std::string Line;
};

class TLog {
public:
  using TRecordAddedEvent = std::function<void(TLog* Sender, const std::string& Line)>;

  // Lines are written to `out` (standard output in the program).
  explicit TLog(std::FILE* out = stdout);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Any thread.
  void Add(const std::string& Msg);
  // Main thread: takes in the line whose payload address is `Data`.
  void SynchronizedAdd(int64_t Data);
  // Main thread: the buffer as text, each line followed by a line feed; the
  // buffer is empty afterwards.
  std::string ExtractText();
  // Main thread: writes the buffered lines to `sink`, one record per line,
  // as errors or as warnings.
  void FlushTo(TEventLog& sink, bool AsError);

  TRecordAddedEvent OnRecordAdded;

private:
  std::unique_ptr<std::vector<std::string>> buffer_;
  std::FILE* out_;
};

// The process-wide event log; created first at start-up, released last.
extern TLog* MainLogger;
