// The fleet's schedule: the canary barrier, the failure limit and the start
// rate, kept apart from the loop that waits, so that whatever starts the
// children asks the same questions.
#include "schedule.h"

#include "fleet.h"

int failure_limit_of(int count, int percent, int listed) {
  if (count > 0) return count;
  if (percent <= 0) return 0;
  // Rounded up, so that a limit of a per cent of a small fleet still stops
  // it; computed in long long so that a large fleet cannot overflow.
  long long limit = (static_cast<long long>(listed) * percent + 99) / 100;
  return limit < 1 ? 1 : static_cast<int>(limit);
}

long long start_spacing_ms(long long rate_milli) {
  if (rate_milli <= 0) return 0;
  // 1/R seconds is 1,000,000 / (1000 R) milliseconds; rounded up, so that
  // two starts are never closer than the rate allows.
  return (1000000 + rate_milli - 1) / rate_milli;
}

start_schedule schedule_for(int playing, int listed) {
  start_schedule s;
  s.canaries = canary_count < playing ? canary_count : playing;
  s.failure_limit = failure_limit_of(max_failures, max_failures_percent, listed);
  s.spacing_ms = start_spacing_ms(start_rate_milli);
  return s;
}

start_answer schedule_ask(const start_schedule& s, int place, long long now, long long* wake_ms) {
  *wake_ms = -1;
  if (s.stopped != STOPPED_NOT) return START_NEVER;
  // The barrier: no board past the canaries starts before every canary has
  // ended (ended ok, or the run would be stopped).
  if (place >= s.canaries && s.canaries_ended < s.canaries) return START_LATER;
  if (s.spacing_ms > 0 && s.last_start_ms >= 0 && now < s.last_start_ms + s.spacing_ms) {
    *wake_ms = s.last_start_ms + s.spacing_ms;
    return START_LATER;
  }
  return START_NOW;
}

void schedule_started(start_schedule* s, long long now) {
  s->last_start_ms = now;
}

void schedule_ended(start_schedule* s, int place, outcome o) {
  bool canary = place >= 0 && place < s->canaries;
  if (canary) s->canaries_ended++;
  if (o == OUTCOME_OK || o == OUTCOME_SKIPPED) return;
  s->failures++;
  if (s->stopped != STOPPED_NOT) return;
  if (canary) {
    s->stopped = STOPPED_BY_CANARY;
  } else if (s->failure_limit > 0 && s->failures >= s->failure_limit) {
    s->stopped = STOPPED_BY_FAILURES;
  }
}

std::string schedule_stop_reason(const start_schedule& s) {
  switch (s.stopped) {
    case STOPPED_BY_CANARY:
      return "a canary board failed";
    case STOPPED_BY_FAILURES:
      return "stopped after " + std::to_string(s.failure_limit) + " failures";
    case STOPPED_NOT:
      break;
  }
  return "";
}
