// The names of the outcomes of a run.
#include "outcomes.h"

// Turns an outcome into its name and back through one table indexed by the outcome's number, so
// the strings must stand in the order of the enum.
const char* const outcome_names[OUTCOME_COUNT] = {
    "ok",
    "board error",
    "script error",
    "value missing",
    "connection failed",
    "handshake failed",
    "untrusted",
    "timed out",
    "interrupted",
    "crashed",
    "refused",
    "not run",
    "skipped",
};
static_assert(sizeof outcome_names / sizeof outcome_names[0] == OUTCOME_COUNT);

const char* outcome_name(int o) {
  if (o < 0 || o >= OUTCOME_COUNT) return "unknown";
  return outcome_names[o];
}

outcome outcome_named(std::string_view name) {
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    if (name == outcome_names[o]) return static_cast<outcome>(o);
  }
  // No exact match, as for "unknown" or an empty name: the count itself, which is no outcome's
  // index, reports it.
  return OUTCOME_COUNT;
}
