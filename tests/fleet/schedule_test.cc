// The fleet's schedule, asked and told as the event loop asks and tells it:
// the canary barrier, the failure limit (a count or a per cent of the listed
// boards) and the spacing of the start rate, each played as a list of steps.
#include "schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet.h"

namespace {

// Checks the schedule's arithmetic with two tables and its decisions with a third, whose rows are
// short plays. A play writes its limits into global settings, builds one start_schedule and walks
// it through its steps: starts and ends are told through a pointer to it, a question gives an
// answer and a wake time, and the stop reason is read once after the last step. Time is a number
// handed in, so nothing here sleeps.
class FleetScheduleTest : public testing::Test {
 protected:
  void SetUp() override { reset_fleet_state(); }
  void TearDown() override { reset_fleet_state(); }
};

// A limit of 0 stands for no limit, so a per cent of an empty list must still give 1. Shares round
// up: 10 per cent of 15 boards is 1.5 and gives 2. In the last row 100 times 2000000000 is past a
// 32-bit int, so multiplying in int would overflow before the division.
TEST_F(FleetScheduleTest, FailureLimitOfACountOrAPerCent) {
  struct Case {
    const char* name;
    int count;
    int percent;
    int listed;
    int limit;
  };
  const Case cases[] = {
      {"no limit", 0, 0, 500, 0},
      {"a count stands as given", 5, 0, 3, 5},
      {"a per cent of the listed boards", 0, 10, 500, 50},
      {"rounded up", 0, 10, 15, 2},
      {"a sliver rounds up to one board", 0, 1, 7, 1},
      {"at least 1, even of no board", 0, 1, 0, 1},
      {"every board", 0, 100, 7, 7},
      {"a large fleet does not overflow", 0, 100, 2000000000, 2000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_limit_of(c.count, c.percent, c.listed), c.limit);
  }
}

// The rate is in thousandths of a start per second, so the spacing is 1000000 divided by it,
// rounded up: 3000 gives 334 ms, since 333 would let slightly more than the rate through. A rate
// of 0 means no spacing.
TEST_F(FleetScheduleTest, SpacingOfAStartRate) {
  struct Case {
    long long rate_milli;
    long long spacing_ms;
  };
  const Case cases[] = {
      {0, 0}, {50000, 20}, {500, 2000}, {3000, 334}, {1, 1000000}, {1000000, 1}, {1000000000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate_milli);
    EXPECT_EQ(start_spacing_ms(c.rate_milli), c.spacing_ms);
  }
}

// One step of a play: a question asked (with the answer and the wake time
// wanted), a start or an end told.
enum step_kind { ASK, STARTED, ENDED };
// The defaults keep the common question short: {ASK, 0, 0} wants START_NOW and no wake time. An
// end other than ok spells out START_NOW and -1 only to reach its outcome.
struct Step {
  step_kind kind;
  int place;
  long long now;
  start_answer answer = START_NOW;  // ASK: the answer wanted
  // With START_LATER, -1 means that no clock time will help: the board waits for the canaries to
  // end.
  long long wake = -1;              // ASK: the wake time wanted
  outcome ended = OUTCOME_OK;       // ENDED: how the board ended
};

TEST_F(FleetScheduleTest, PlaysOfTheLimits) {
  struct Case {
    const char* name;
    int canary;
    int max_failures;
    int percent;
    long long rate_milli;
    int playing;
    // The base of the per cent: 10 per cent of 20 listed boards allows 2 failures, where the 3
    // played would give 1.
    int listed;
    std::vector<Step> steps;
    // Empty if nothing stopped it. A failure that arrives after the stop leaves the text alone:
    // the play with a limit of 2 ends with a third.
    std::string reason;  // why the schedule stopped the play, at its end
  };
  // Spacing runs from the start as told, not from the time allowed: at 20 ms a board free to start
  // at 120 starts at 125, so the next waits until 145.
  const Case cases[] = {
      {"no limit: every board at once",
       0,
       0,
       0,
       0,
       3,
       3,
       {{ASK, 0, 0},
        {STARTED, 0, 0},
        {ASK, 1, 0},
        {ASK, 2, 0},
        {ENDED, 0, 5, START_NOW, -1, OUTCOME_BOARD_ERROR},
        {ASK, 2, 5}},
       ""},
      {"the canaries end ok: the barrier opens at the last one's end",
       2,
       0,
       0,
       0,
       5,
       5,
       {{ASK, 0, 0},
        {STARTED, 0, 0},
        {ASK, 1, 0},
        {STARTED, 1, 0},
        {ASK, 2, 0, START_LATER, -1},
        {ENDED, 1, 10},
        {ASK, 2, 10, START_LATER, -1},
        {ENDED, 0, 20},
        {ASK, 2, 20},
        {ASK, 4, 20}},
       ""},
      {"a canary fails: nothing starts any more, canaries not started included",
       3,
       0,
       0,
       0,
       5,
       5,
       {{ASK, 0, 0},
        {STARTED, 0, 0},
        {ENDED, 0, 10, START_NOW, -1, OUTCOME_CONNECTION_FAILED},
        {ASK, 1, 10, START_NEVER},
        {ASK, 3, 10, START_NEVER}},
       "a canary board failed"},
      {"more canaries than boards: all of them are canaries",
       10,
       0,
       0,
       0,
       2,
       2,
       {{ASK, 0, 0},
        {ASK, 1, 0},
        {ENDED, 1, 1, START_NOW, -1, OUTCOME_TIMED_OUT},
        {ASK, 0, 1, START_NEVER}},
       "a canary board failed"},
      {"the failure limit: ok and skipped ends do not count",
       0,
       2,
       0,
       0,
       6,
       6,
       {{ENDED, 0, 1, START_NOW, -1, OUTCOME_BOARD_ERROR},
        {ENDED, 1, 2},
        {ENDED, 2, 3, START_NOW, -1, OUTCOME_SKIPPED},
        {ASK, 3, 3},
        {ENDED, 3, 4, START_NOW, -1, OUTCOME_CRASHED},
        {ASK, 4, 4, START_NEVER},
        {ENDED, 4, 5, START_NOW, -1, OUTCOME_BOARD_ERROR}},
       "stopped after 2 failures"},
      {"canary failures count toward the limit, which a canary's ok leaves alone",
       1,
       0,
       50,
       0,
       4,
       4,
       {{ENDED, 0, 1},
        {ASK, 1, 1},
        {ENDED, 1, 2, START_NOW, -1, OUTCOME_UNTRUSTED},
        {ASK, 2, 2},
        {ENDED, 2, 3, START_NOW, -1, OUTCOME_NOT_RUN},
        {ASK, 3, 3, START_NEVER}},
       "stopped after 2 failures"},
      {"a per cent of the listed boards, not of those played",
       0,
       0,
       10,
       0,
       3,
       20,
       {{ENDED, 0, 1, START_NOW, -1, OUTCOME_BOARD_ERROR},
        {ASK, 1, 1},
        {ENDED, 1, 2, START_NOW, -1, OUTCOME_BOARD_ERROR},
        {ASK, 2, 2, START_NEVER}},
       "stopped after 2 failures"},
      {"the rate: the first start at once, then one every 20 ms from the last start",
       0,
       0,
       0,
       50000,
       4,
       4,
       {{ASK, 0, 100},
        {STARTED, 0, 100},
        {ASK, 1, 100, START_LATER, 120},
        {ASK, 1, 119, START_LATER, 120},
        {ASK, 1, 120},
        {STARTED, 1, 125},
        {ASK, 2, 140, START_LATER, 145},
        {STARTED, 2, 145}},
       ""},
      {"the rate waits behind the canaries' barrier",
       1,
       0,
       0,
       1000,
       3,
       3,
       {{STARTED, 0, 0},
        {ASK, 1, 500, START_LATER, -1},
        {ENDED, 0, 600},
        {ASK, 1, 600, START_LATER, 1000},
        {ASK, 1, 1000}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each row has to clear what the row before left.
    reset_fleet_state();
    canary_count = c.canary;
    max_failures = c.max_failures;
    max_failures_percent = c.percent;
    start_rate_milli = c.rate_milli;
    start_schedule s = schedule_for(c.playing, c.listed);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.kind == STARTED) {
        schedule_started(&s, step.now);
      } else if (step.kind == ENDED) {
        schedule_ended(&s, step.place, step.ended);
      } else {
        // No row wants -2, so an answer that leaves the wake time unwritten fails, START_NOW and
        // START_NEVER included.
        long long wake = -2;
        EXPECT_EQ(schedule_ask(s, step.place, step.now, &wake), step.answer);
        EXPECT_EQ(wake, step.wake);
      }
    }
    EXPECT_EQ(schedule_stop_reason(s), c.reason);
  }
}

}  // namespace
