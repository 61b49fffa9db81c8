// The state-machine driver: the table of the fourteen states, the loop that
// runs them and the error report.
#pragma once

#include <cstdio>

#include "states.h"

// Reports the error stored in error_num on the console, then in the log, and
// after it the line that says where or why (error_detail_of): the position
// of a syntax error, the command whose reply failed, or what failed and why;
// returns -2.
int error_state(FILE* in, char* buf, int size);

// Whether error_state has reported code in this run.
bool error_reported(int code);

// Writes the line that follows the report of an error found in the script,
// "<name>: at line L, column C of <script>", on the console, then in the log.
void report_position(int line, int column);

// The state table, indexed by state number.
extern const state_fn fptr[STATE_COUNT];

// Plays the whole script from state 0 until a state ends the run, then applies
// the rule for error 8 (no command completed before an error).
void do_commands(FILE* in, char* buf, int size);
