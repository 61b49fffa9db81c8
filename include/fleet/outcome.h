// What became of one board: the outcomes a fleet run sorts its boards into,
// and how one child's end is read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

struct fleet_board;

// The outcomes, in the order the summary lists them.
enum outcome {
  OUTCOME_OK = 0,                 // the script played to its end
  OUTCOME_BOARD_ERROR = 1,        // the board refused a command or answered nonsense
  OUTCOME_SCRIPT_ERROR = 2,       // the script does not scan
  OUTCOME_VALUE_MISSING = 3,      // the script names a value nobody defined
  OUTCOME_CONNECTION_FAILED = 4,  // no TCP connection was made
  OUTCOME_HANDSHAKE_FAILED = 5,   // connected, but no TLS session came of it
  OUTCOME_UNTRUSTED = 6,          // the board's certificate was not trusted
  OUTCOME_TIMED_OUT = 7,          // the board stopped answering
  OUTCOME_INTERRUPTED = 8,        // the run was stopped by a signal
  OUTCOME_CRASHED = 9,            // the child died by another signal, or left no result
  OUTCOME_REFUSED = 10,           // the BOARDS line was refused before anything ran
  OUTCOME_NOT_RUN = 11,  // never started (an interrupted fleet, a child that failed to start)
  OUTCOME_COUNT = 12
};

// The outcomes' names, as the summary and the JSON lines spell them.
extern const char* const outcome_names[OUTCOME_COUNT];

// The name of an outcome; a fixed text for a value outside the table.
const char* outcome_name(int o);

// The outcome named name; OUTCOME_COUNT when no outcome has that name.
outcome outcome_named(const std::string& name);

// The JSON line of one board: ordered as the tool writes its result.
using result_line = nlohmann::ordered_json;

// Reads what one child left: the result it wrote at result_path (its outcome,
// message and time go into *b, the object itself into *line), or, when it left
// none that can be read, its wait status alone (the line is then made here).
// millis is how long the child ran.
void take_child_end(fleet_board* b, const char* result_path, int wait_status, long long millis,
                    result_line* line);

// The line of a board that no child's result describes: refused, not run, or
// read from its wait status alone.
result_line fleet_made_line(const fleet_board& b);
