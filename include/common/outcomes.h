// What became of one run on one board: the outcomes that the tool's per-run
// result names and that a fleet run sorts its boards into.
#pragma once

#include <string_view>

// The outcomes, in the order a fleet's summary lists them.
enum outcome {
  OUTCOME_OK = 0,                 // the script played to its end
  OUTCOME_BOARD_ERROR = 1,        // the board refused a command, answered nonsense or went away
  OUTCOME_SCRIPT_ERROR = 2,       // the script does not scan, or cannot be read
  OUTCOME_VALUE_MISSING = 3,      // the script names a value nobody defined
  OUTCOME_CONNECTION_FAILED = 4,  // no TCP connection was made
  OUTCOME_HANDSHAKE_FAILED = 5,   // connected, but no TLS session came of it
  OUTCOME_UNTRUSTED = 6,          // the board's certificate was not trusted
  OUTCOME_TIMED_OUT = 7,          // the board stopped answering
  OUTCOME_INTERRUPTED = 8,        // the run was stopped by SIGINT, SIGTERM or SIGHUP
  OUTCOME_CRASHED = 9,            // the run died by another signal, or ended without a result
  OUTCOME_REFUSED = 10,           // the run was refused before it began
  OUTCOME_NOT_RUN = 11,           // never started
  OUTCOME_SKIPPED = 12,           // not played: an earlier run it resumes ended it ok
  OUTCOME_COUNT = 13
};

// The outcomes' names, as the results and the summary spell them.
extern const char* const outcome_names[OUTCOME_COUNT];

// The name of an outcome; a fixed text for a value outside the table.
const char* outcome_name(int o);

// The outcome named name; OUTCOME_COUNT when no outcome has that name.
outcome outcome_named(std::string_view name);
