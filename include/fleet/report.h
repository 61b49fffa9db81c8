// What a fleet run reports: the refusals up front, the progress line, the
// summary, the JSON lines and the list of boards to run again.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "outcome.h"

struct fleet_board;

// Writes "veltrax-fleet: ", the message and a line feed to standard error: the
// one writer of the fleet's own messages there. Names and paths from the
// command line or BOARDS are only ever arguments.
void fleet_say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fleet_vsay(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Writes one line per refused board on standard error: the BOARDS file and
// line, the name and why; and one per skipped duplicate, naming both lines.
void report_refused();
// Writes the skipped duplicates' lines alone (the check lists its refusals
// itself).
void report_duplicates();

// The counts behind the progress line.
struct progress_counts {
  int total = 0;    // boards in BOARDS
  int done = 0;     // boards whose outcome is known, refused ones included
  int ok = 0;       // boards that succeeded
  int refused = 0;  // boards refused or skipped up front (done before anything ran)
  int running = 0;  // children running
  int skipped = 0;  // of the refused, the boards skipped as done by an earlier run
};

// The progress line's text (no carriage return, no line end): done/total,
// ok, failed, running, elapsed and, once a board has been played, boards a
// second and the time left.
std::string progress_line(const progress_counts& c, long long elapsed_ms);

// Draws the progress line on standard error in place of the one before, and
// erases it at the end.
void show_progress_line(const progress_counts& c, long long elapsed_ms);
void erase_progress_line();

// The summary of the run: the counts by outcome, the boards that did not
// succeed grouped by outcome, then the slowest boards. elapsed_ms is the
// run's wall time.
std::string summary_text(long long elapsed_ms);

// Writes the JSON line of a board (one compact object and a line feed) to
// json, and to the --json copy while there is one.
void write_json_line(FILE* json, const result_line& line);

// Whether a later run could play b: not a BOARDS line refused for what it
// says. Every list of boards to play again holds only such boards.
bool board_can_play_again(const fleet_board& b);

// Writes the boards that did not succeed and can be played again to out, one
// a line, in BOARDS order, so that the list can be played again; false when
// it could not be written.
bool write_failed_list(FILE* out);

// Writes the boards to which no command of the script was written (sent 0:
// no connection, no trust, no handshake, a time-out before the first
// command, not run) to out, one a line, in BOARDS order and each name once:
// the list that is safe to play again. False when it could not be written.
bool write_unreached_list(FILE* out);

// A text for the console: control characters shown as \xNN.
std::string printable(const std::string& text);
