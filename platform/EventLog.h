#pragma once
// The system log sink: one record per call, written with syslog as
// "[Error] line" or "[Warning] line". Write errors never reach the program.
#include <functional>
#include <string>

#include "platform/Component.h"

enum class TEventType { etError, etWarning };

class TEventLog : public TComponent {
public:
  // Where the records go; syslog unless a test replaces it.
  using TWriter = std::function<void(int priority, const std::string& message)>;

  explicit TEventLog(TComponent* owner, TWriter writer = nullptr);
  ~TEventLog() override;

  std::string Identification = "VornLauncher";

  void Log(TEventType type, const std::string& line);
  // Sends the records elsewhere from now on (tests watch them this way).
  void SetWriter(TWriter writer) { writer_ = std::move(writer); }
  void Error(const std::string& line) { Log(TEventType::etError, line); }
  void Warning(const std::string& line) { Log(TEventType::etWarning, line); }

private:
  TWriter writer_;
  bool opened_ = false;
};
