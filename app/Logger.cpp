#include "app/Logger.h"

#include <unistd.h>

#include "platform/Application.h"
#include "platform/EventLog.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/MainQueue.h"

TLog* MainLogger = nullptr;

namespace {
void ReleasePayload(int64_t data) { delete reinterpret_cast<TSynchronizedAddPayload*>(data); }
}  // namespace

TLog::TLog(std::FILE* out) : buffer_(std::make_unique<std::vector<std::string>>()), out_(out) {}

TLog::~TLog() { buffer_.reset(); }

void TLog::Add(const std::string& Msg) {
  // One write per line, so that lines of different threads never mix. It
  // goes past stdio, whose lock would be held across the system call: ten
  // downloaders logging thousands of small files queued on it.
  const std::string line = Msg + "\n";
  if (const int fd = ::fileno(out_); fd >= 0) {
    try {
      WriteAll(fd, line);
    } catch (const EInOutError&) {
      // Standard output gone or full: the line still reaches the window and
      // the system log.
    }
  } else {  // a stream in memory
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

  auto* payload = new TSynchronizedAddPayload(Msg);
  const auto data = reinterpret_cast<int64_t>(payload);
  if (IsMainThread()) {
    SynchronizedAdd(data);
    return;
  }
  TMainQueue::Instance().Post([this](int64_t d) { SynchronizedAdd(d); }, data, ReleasePayload);
}

void TLog::SynchronizedAdd(int64_t Data) {
  std::unique_ptr<TSynchronizedAddPayload> payload(reinterpret_cast<TSynchronizedAddPayload*>(Data));
  if (!buffer_) return;
  buffer_->push_back(std::move(payload->Line));
  if (OnRecordAdded) OnRecordAdded(this, buffer_->back());
}

std::string TLog::ExtractText() {
  std::string text;
  if (!buffer_) return text;
  for (const auto& line : *buffer_) {
    text += line;
    text += '\n';
  }
  buffer_->clear();
  return text;
}

void TLog::FlushTo(TEventLog& sink, bool AsError) {
  const std::string text = ExtractText();
  // A message that held line breaks of its own becomes several records.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    sink.Log(AsError ? TEventType::etError : TEventType::etWarning, line);
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}
