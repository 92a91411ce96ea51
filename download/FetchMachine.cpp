#include "download/FetchMachine.h"

#include <algorithm>
#include <stdexcept>

TFetchMachine::TFetchMachine(bool resumed, std::chrono::milliseconds retryPause, std::chrono::milliseconds maxPause)
    : retryPause_(retryPause), maxPause_(maxPause), spliced_(resumed) {}

TFetchStep TFetchMachine::Move(TFetchPhase next) {
  phase_ = next;
  TFetchStep step;
  step.Next = next;
  return step;
}

TFetchStep TFetchMachine::FromZeroOrFail() {
  TFetchStep step = Move(restarted_ ? fpFailed : fpRequest);
  step.DiscardBody = true;
  step.FromZero = !restarted_;
  restarted_ = true;
  spliced_ = false;
  return step;
}

TFetchStep TFetchMachine::On(TFetchOutcome outcome, long retryAfterSeconds) {
  switch (phase_) {
    case fpRequest:
      switch (outcome) {
        case foWholeAnswer:
          spliced_ = false;
          return Move(fpRequest);
        case foRangeAnswer:
          spliced_ = true;
          return Move(fpRequest);
        case foBodyEnded:
          return Move(fpVerify);
        case foWrongRange:
          // A server that answers a range wrongly may still send the whole
          // file right.
          return FromZeroOrFail();
        case foInterrupted: {
          // The body so far stays: the next try, or a later run, asks only
          // for the rest.
          if (retries_ >= MaxRetries) return Move(fpFailed);
          ++retries_;
          std::chrono::milliseconds pause = retryPause_ * (1 << (retries_ - 1));
          if (retryAfterSeconds >= 0) pause = std::chrono::seconds(retryAfterSeconds);
          TFetchStep step = Move(fpPause);
          step.Pause = std::min(pause, maxPause_);
          return step;
        }
        case foRefused: {
          // An answer that is wrong, not late, leaves nothing worth resuming.
          TFetchStep step = Move(fpFailed);
          step.DiscardBody = true;
          return step;
        }
        default:
          break;
      }
      break;
    case fpPause:
      if (outcome == foPauseOver) return Move(fpRequest);
      break;
    case fpVerify:
      if (outcome == foDigestMatches) return Move(fpDone);
      if (outcome == foDigestDiffers) {
        if (spliced_) return FromZeroOrFail();
        TFetchStep step = Move(fpFailed);
        step.DiscardBody = true;
        return step;
      }
      break;
    case fpDone:
    case fpFailed:
      break;
  }
  throw std::logic_error("fetch outcome " + std::to_string(outcome) + " in phase " + std::to_string(phase_));
}

std::string ResumeValidator(const std::string& etag, const std::string& lastModified) {
  // A weak ETag does not promise the same bytes, which a range needs.
  const std::string& validator = !etag.empty() && etag.rfind("W/", 0) != 0 ? etag : lastModified;
  return validator.size() <= 1024 ? validator : std::string();
}
