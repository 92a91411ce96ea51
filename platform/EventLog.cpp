#include "platform/EventLog.h"

#include <syslog.h>

TEventLog::TEventLog(TComponent* owner, TWriter writer) : TComponent(owner), writer_(std::move(writer)) {}

TEventLog::~TEventLog() {
  if (opened_) closelog();
}

void TEventLog::Log(TEventType type, const std::string& line) {
  const bool error = type == TEventType::etError;
  const int priority = error ? LOG_ERR : LOG_WARNING;
  const std::string message = std::string("[") + (error ? "Error" : "Warning") + "] " + line;
  try {
    if (writer_) {
      writer_(priority, message);
      return;
    }
    if (!opened_) {
      // openlog keeps the pointer: the identification must outlive the log.
      openlog(Identification.c_str(), LOG_NOWAIT, LOG_USER);
      opened_ = true;
    }
    syslog(LOG_USER | priority, "%s", message.c_str());
  } catch (...) {
    // A lost record is not worth failing a launch for.
  }
}
