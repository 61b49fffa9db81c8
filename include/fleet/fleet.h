// veltrax-fleet's program-wide state: the settings of one fleet run, its
// boards and what became of each. Every variable is defined once, in
// src/fleet/globals.cc.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "keyscan.h"
#include "outcome.h"

// When the live progress line is shown on standard error.
enum progress_mode {
  PROGRESS_AUTO = 0,    // when standard error is a terminal
  PROGRESS_ALWAYS = 1,  // whatever standard error is
  PROGRESS_NEVER = 2,
};

// How each board is played (--engine).
enum engine_kind {
  ENGINE_FORK = 0,  // a child forked from a helper that made ready what every run shares
  ENGINE_EXEC = 1,  // a veltrax started per board
};

// The exit statuses of veltrax-fleet.
enum fleet_status {
  FLEET_ALL_OK = 0,          // every board succeeded; or --help, --version
  FLEET_USAGE = 2,           // a bad command line, environment, BOARDS or SCRIPT: nothing ran
  FLEET_NOT_ALL_OK = 3,      // a board did not succeed, or a result file could not be written
  FLEET_SETUP_FAILED = 255,  // no veltrax to run, or no private directory for the results
};

// fleet_args' answer when the run goes on.
constexpr int FLEET_CONTINUE = -1;

// One board of the BOARDS file, and what became of it.
struct fleet_board {
  std::string name;                  // as its BOARDS line gives it, blanks trimmed, ranges expanded
  int line = 0;                      // its line in BOARDS, from 1
  outcome result = OUTCOME_NOT_RUN;  // not run until a child's end says otherwise
  int status = -1;                   // the last child's exit status (128 + signal); -1: none
  int tries = 0;                     // children started for it
  double seconds = -1;               // the last child's time; -1 when none ran
  std::string message;               // why it did not succeed; empty when it did
  bool bad_line = false;             // refused for its BOARDS line: nothing to play again
  int sent = 0;                      // the script's commands written to it; -1: not known
};

// A later line's board that is a board listed before (the same key in the
// pin file): skipped, never played, no failure.
struct fleet_duplicate {
  std::string name;        // as its line gives it
  int line = 0;            // its line in BOARDS
  std::string first_name;  // the board as first listed
  int first_line = 0;      // the line it was first listed on
};

// BOARDS, "-" for standard input.
extern const char* boards_path;
// SCRIPT, handed to every child as it was given.
extern const char* script_path;
// --jobs: children running at most at once.
extern int fleet_jobs;
// The run's directory, which holds the boards' logs and the run's records:
// --logs DIR, without a trailing '/', else the one made under ./veltrax-runs
// at the start (empty until then).
extern std::string log_dir;
// --logs was given: the run writes into log_dir as named.
extern bool logs_named;
// --json and --failed; null when not asked for.
extern const char* json_path;
// The --json file while the run writes its copy of the JSON lines; null
// otherwise.
extern FILE* json_copy;
extern const char* failed_path;
// The time-outs handed to every child, as text (an option, else the
// environment's, else the fleet's default).
extern std::string connect_timeout;
extern std::string reply_timeout;
// --retries and --retry-delay (in milliseconds).
extern int fleet_retries;
extern long long retry_delay_ms;
// --progress.
extern progress_mode progress;
// --values: a values file for every board; null when not given.
extern const char* values_path;
// --values-dir: the directory of the boards' own values files (DIR/BOARD),
// without a trailing '/'; empty when not given.
extern std::string values_dir;
// --check: the script and the values are checked, and no board is played.
extern bool check_only;
// --list-all: the summary lists every board that did not succeed, one a
// line, instead of grouping them by reason.
extern bool list_all;
// --canary: the first boards of the play, which end before any other starts; 0: none.
extern int canary_count;
// --max-failures: no board starts once this many have ended other than ok;
// 0: no limit. Given as P%, max_failures_percent holds P and the count is
// settled from the listed boards.
extern int max_failures;
extern int max_failures_percent;
// --rate: at most this many boards started a second, in thousandths (as the
// seconds of a time-out are read); 0: no limit.
extern long long start_rate_milli;
// --unreached and --resume; null when not asked for.
extern const char* unreached_path;
extern const char* resume_path;
// Why the run stopped before every board was started, as the summary's first
// line and each board not run say it; empty when no limit stopped it.
extern std::string stop_reason;
// --keyscan: every board is probed instead of played, and no SCRIPT is
// given; --record: the probes record the keys of new boards.
extern bool keyscan_mode;
extern bool keyscan_record;
// The pin file the probes read, as the trust settings name it.
extern std::string keyscan_pin_file;
// What each board's probe found, by board index (keyscan.h).
extern std::vector<scanned_key> scanned_keys;
// --engine.
extern engine_kind fleet_engine;
// The veltrax that plays each board under the exec engine.
extern std::string tool_path;
// Whether the fork engine's children run tool_path in place of the tool's
// own run (VELTRAX_FORK_STAND_IN is set): the seam by which the fleet's
// tests play a stand-in veltrax under both engines.
extern bool fork_runs_stand_in;
// Every board of BOARDS, refused ones included, in BOARDS order.
extern std::vector<fleet_board> boards;
// The later duplicates of BOARDS, in BOARDS order.
extern std::vector<fleet_duplicate> duplicates;
// The signals the process was started with ignored, noted before the fleet
// changes any (note_start_signals).
extern sigset_t signals_ignored_at_start;
// 0, or the signal that interrupted the run.
extern int interrupting_signal;

// Puts every variable above back to its value at program start (for tests).
void reset_fleet_state();

// The whole fleet run: what main does; returns the exit status (an
// interrupted run ends by its signal instead).
int fleet_main(int argc, char** argv);
