// When each board of a fleet run may start: the canary boards first, then the
// rest; no start once the failure limit is reached; starts spaced by the
// start rate. The event loop asks and tells; only the schedule knows why a
// board waits.
#pragma once

#include <string>

#include "outcomes.h"

// The schedule's answer to "may the next board start now?".
enum start_answer {
  START_NOW = 0,    // start it
  START_LATER = 1,  // not yet: at the time given, or when a board ends
  START_NEVER = 2,  // a limit stopped the run: no board starts any more
};

// Why a schedule stopped the run.
enum schedule_stop {
  STOPPED_NOT = 0,
  STOPPED_BY_CANARY = 1,    // a canary board ended other than ok
  STOPPED_BY_FAILURES = 2,  // the failure limit was reached
};

// The state of one run's schedule. The boards are counted by their place in
// the play, from 0: the first `canaries` places are the canary boards.
struct start_schedule {
  int canaries = 0;              // canary boards in this play
  int canaries_ended = 0;        // of those, how many have ended
  int failure_limit = 0;         // boards ended other than ok that stop the run; 0: none
  int failures = 0;              // boards ended other than ok so far
  long long spacing_ms = 0;      // the least time between two starts; 0: none
  long long last_start_ms = -1;  // when a child last started; -1: none yet
  schedule_stop stopped = STOPPED_NOT;
};

// The failure limit of a run of listed boards: the count given, or percent of
// the listed boards rounded up and at least 1; 0 for no limit.
int failure_limit_of(int count, int percent, int listed);

// The least time between two starts at a rate of rate_milli thousandths of a
// board a second, rounded up to a whole millisecond; 0 for no rate.
long long start_spacing_ms(long long rate_milli);

// A schedule for a play of `playing` boards out of `listed`, from the fleet's
// settings (--canary, --max-failures, --rate).
start_schedule schedule_for(int playing, int listed);

// Whether the board at place may start at now. START_LATER with *wake_ms
// set to the time it may (a start rate), or to -1 when only a board's end
// can change the answer (the canary boards are still running).
start_answer schedule_ask(const start_schedule& s, int place, long long now, long long* wake_ms);

// A child started at now (a board's first try or a retry).
void schedule_started(start_schedule* s, long long now);

// The board at place has ended with o, its last try over.
void schedule_ended(start_schedule* s, int place, outcome o);

// Why the schedule stopped the run, as a board not run says it: "a canary
// board failed" or "stopped after N failures"; empty when it did not.
std::string schedule_stop_reason(const start_schedule& s);
