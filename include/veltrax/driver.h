// The state-machine driver: the table of the fourteen states, the loop that
// runs them and the error report.
#pragma once

#include <cstdio>

#include "states.h"

// Reports the error stored in error_num on the console, then in the log; returns -2.
int error_state(FILE* in, char* buf, int size);

// Whether error_state has reported code in this run.
bool error_reported(int code);

// The state table, indexed by state number.
extern const state_fn fptr[STATE_COUNT];

// Plays the whole script from state 0 until a state ends the run, then applies
// the rule for error 8 (no command completed before an error).
void do_commands(FILE* in, char* buf, int size);
