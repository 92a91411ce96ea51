// The decisions of one file's fetch, as a table: from a start (fresh or
// resumed), a run of outcomes leads to a phase, with what the last step asks.
#include "download/FetchMachine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Indexes the table by the phase's numeric value, so the names must stay in the order of
// TFetchPhase's enumerators; comparing these names rather than raw values makes a failing check
// print a readable phase.
const char* PhaseName(TFetchPhase phase) {
  static const char* const kNames[] = {"request", "pause", "verify", "done", "failed"};
  return kNames[phase];
}

// Every row gets a fresh machine whose first pause is 100 ms and whose pause limit is 30 s, so
// interruptions pause 100, 200 and then 400 ms, and the fourth one fails instead of pausing.
TEST(FetchMachineTest, OutcomesLeadToTheirPhases) {
  struct TRow {
    const char* Name;
    bool Resumed;
    std::vector<TFetchOutcome> Outcomes;
    TFetchPhase Phase;       // after the last outcome
    bool DiscardBody;        // asked by the last step
    bool FromZero;           // asked by the last step
    // Only compared when the expected phase is fpPause, so rows ending elsewhere just write 0ms.
    std::chrono::milliseconds Pause;
  } rows[] = {
      {"a whole answer ends in a matching digest", false,
       {foWholeAnswer, foBodyEnded, foDigestMatches}, fpDone, false, false, 0ms},
      {"a body that is not resumed is never fetched again for its digest", false,
       {foWholeAnswer, foBodyEnded, foDigestDiffers}, fpFailed, true, false, 0ms},
      {"a resumed body with a wrong digest starts again from zero", true,
       {foRangeAnswer, foBodyEnded, foDigestDiffers}, fpRequest, true, true, 0ms},
      {"... and fails when it is wrong from zero too", true,
       {foRangeAnswer, foBodyEnded, foDigestDiffers, foWholeAnswer, foBodyEnded, foDigestDiffers}, fpFailed, true,
       false, 0ms},
      {"a server that ignores the range sends the whole body: nothing spliced", true,
       {foWholeAnswer, foBodyEnded, foDigestDiffers}, fpFailed, true, false, 0ms},
      {"a wrong range starts again from zero", true, {foWrongRange}, fpRequest, true, true, 0ms},
      {"a second wrong range fails", true, {foWrongRange, foWrongRange}, fpFailed, true, false, 0ms},
      {"one start from zero per file: a wrong range after a wrong digest fails", true,
       {foRangeAnswer, foBodyEnded, foDigestDiffers, foWrongRange}, fpFailed, true, false, 0ms},
      {"an interruption pauses, the body kept", false, {foWholeAnswer, foInterrupted}, fpPause, false, false, 100ms},
      {"the pause doubles", false, {foInterrupted, foPauseOver, foInterrupted}, fpPause, false, false, 200ms},
      {"... and doubles again", false,
       {foInterrupted, foPauseOver, foInterrupted, foPauseOver, foInterrupted}, fpPause, false, false, 400ms},
      {"a fourth interruption fails and keeps the body for a later run", false,
       {foInterrupted, foPauseOver, foInterrupted, foPauseOver, foInterrupted, foPauseOver, foInterrupted}, fpFailed,
       false, false, 0ms},
      {"a body spliced after an interruption, wrong, starts from zero", false,
       {foWholeAnswer, foInterrupted, foPauseOver, foRangeAnswer, foBodyEnded, foDigestDiffers}, fpRequest, true, true,
       0ms},
      {"a refusal fails at once and discards", true, {foRefused}, fpFailed, true, false, 0ms},
      {"a pause ends in a request", false, {foInterrupted, foPauseOver}, fpRequest, false, false, 0ms},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TFetchMachine machine(row.Resumed, 100ms, 30s);
    TFetchStep step;
    // Each outcome overwrites step, so only the step returned for the last outcome is checked
    // against the row.
    for (const TFetchOutcome outcome : row.Outcomes) step = machine.On(outcome);
    EXPECT_EQ(PhaseName(machine.Phase()), std::string(PhaseName(row.Phase)));
    // The step a call returns must name the same phase the machine reports afterwards.
    EXPECT_EQ(step.Next, machine.Phase());
    EXPECT_EQ(step.DiscardBody, row.DiscardBody);
    EXPECT_EQ(step.FromZero, row.FromZero);
    if (row.Phase == fpPause) {
      EXPECT_EQ(step.Pause, row.Pause);
    }
  }
}

// The second argument is a server-given pause in seconds that replaces the doubling: 2 gives 2000
// ms, 0 gives no pause at all, and 3600 is cut to the 5 s limit. Each of the three interruptions
// still counts as a retry.
TEST(FetchMachineTest, TheServerChoosesThePauseUpToTheLimit) {
  TFetchMachine machine(false, 100ms, 5s);
  EXPECT_EQ(machine.On(foInterrupted, 2).Pause, 2000ms);
  machine.On(foPauseOver);
  EXPECT_EQ(machine.On(foInterrupted, 0).Pause, 0ms);
  machine.On(foPauseOver);
  EXPECT_EQ(machine.On(foInterrupted, 3600).Pause, 5s);
  EXPECT_EQ(machine.Retries(), 3);
}

// A fresh, unresumed machine expects an answer, so a digest verdict or a pause ending is refused.
// After foBodyEnded it awaits a digest verdict and refuses a new answer. Once foDigestMatches
// brings it to done, any further outcome is refused.
TEST(FetchMachineTest, OutcomesThatCannotHappenInAPhaseAreRefused) {
  TFetchMachine machine(false, 100ms, 30s);
  EXPECT_THROW(machine.On(foDigestMatches), std::logic_error);
  EXPECT_THROW(machine.On(foPauseOver), std::logic_error);
  machine.On(foBodyEnded);
  EXPECT_THROW(machine.On(foWholeAnswer), std::logic_error);
  machine.On(foDigestMatches);
  EXPECT_THROW(machine.On(foBodyEnded), std::logic_error);
}

// A strong ETag is kept as it is; a weak one (the W/ prefix) gives way to the date. With both
// empty the result is empty, and a 2000-character tag with no date is not used either.
TEST(FetchMachineTest, TheValidatorIsAStrongETagElseTheDate) {
  EXPECT_EQ(ResumeValidator("\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT"), "\"v1\"");
  EXPECT_EQ(ResumeValidator("W/\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(ResumeValidator("", ""), "");
  EXPECT_EQ(ResumeValidator(std::string(2000, 'x'), ""), "");
}

}  // namespace
