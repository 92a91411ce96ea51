#pragma once
// The decisions of one file's fetch from the web: when to ask again where
// the body stopped, when to start the body again from byte 0, when to wait
// and try again, and when to give up. It only decides; the downloader does
// the requests, the writing and the logging that each decision names.
//
//   Request --whole/range answer--> Request    (the body grows)
//   Request --body ended----------> Verify
//   Request --interrupted---------> Pause      (up to MaxRetries times; then Failed, body kept)
//   Request --wrong range---------> Request    (from byte 0, once; then Failed)
//   Request --refused-------------> Failed     (body discarded)
//   Pause   --pause over----------> Request
//   Verify  --digest matches------> Done
//   Verify  --digest differs------> Request    (from byte 0, once, when the body was spliced
//                                               from more than one answer; else Failed)
#include <chrono>
#include <string>

enum TFetchPhase { fpRequest, fpPause, fpVerify, fpDone, fpFailed };

enum TFetchOutcome {
  foWholeAnswer,    // a 200 answer: its body starts at byte 0
  foRangeAnswer,    // a 206 answer that continues the body in place
  foBodyEnded,      // the body holds every byte asked for
  foWrongRange,     // a 206 answer whose range or length does not continue the body
  foInterrupted,    // the connection broke, stalled or crawled, or the server said "later"
  foRefused,        // any other failed request
  foDigestMatches,
  foDigestDiffers,
  foPauseOver,
};

// What a transition asks of the downloader, beside moving to Next.
struct TFetchStep {
  TFetchPhase Next = fpRequest;
  // The body so far goes, with its validator: the next request is for the
  // whole file. Also set when a failure leaves nothing worth resuming.
  bool DiscardBody = false;
  // Starting again from byte 0 after a wrong answer: the downloader says so.
  bool FromZero = false;
  // How long to wait before the next request (phase fpPause).
  std::chrono::milliseconds Pause{0};
};

class TFetchMachine {
public:
  static constexpr int MaxRetries = 3;

  // `resumed`: the body begins with bytes kept from an earlier attempt.
  // A retry waits `retryPause`, then twice and four times that, or what
  // the server asked for, never longer than `maxPause`.
  TFetchMachine(bool resumed, std::chrono::milliseconds retryPause, std::chrono::milliseconds maxPause);

  TFetchPhase Phase() const { return phase_; }
  // Retries taken so far (for the log's "RETRY n/3").
  int Retries() const { return retries_; }

  // The transition for `outcome` in the current phase; `retryAfterSeconds`
  // is the server's "Retry-After" of an interrupted request, or -1. An
  // outcome that cannot happen in the phase raises std::logic_error.
  TFetchStep On(TFetchOutcome outcome, long retryAfterSeconds = -1);

private:
  TFetchStep Move(TFetchPhase next);
  TFetchStep FromZeroOrFail();

  TFetchPhase phase_ = fpRequest;
  std::chrono::milliseconds retryPause_;
  std::chrono::milliseconds maxPause_;
  int retries_ = 0;
  // The body came from more than one answer: only then can a fetch from
  // byte 0 mend a wrong digest.
  bool spliced_;
  // The one start from byte 0 a file gets in a run has been used.
  bool restarted_ = false;
};

// The validator that a later request for the rest of a body sends in
// "If-Range": a strong ETag, else Last-Modified; empty when there is neither
// or it is implausibly long.
std::string ResumeValidator(const std::string& etag, const std::string& lastModified);

