// The state machine that plays a script: state numbers, the form of a state
// function, the fourteen states and the driver that runs them.
#pragma once

#include <cstdio>

// A state takes the script stream (null for states that do not read it), the
// working buffer and its size, and returns the next state number.
using state_fn = int (*)(FILE* in, char* buf, int size);

// State numbers: indexes of fptr, and the two ends of a run.
enum state_number {
  RUN_ENDED_WITH_ERROR = -2,  // error_state has reported
  RUN_ENDED = -1,             // the script ended normally
  START_STATE = 0,
  STR1_STATE = 1,
  STR2_STATE = 2,
  COMMENT1_STATE = 3,
  COMMENT2_STATE = 4,
  COMMENT3_STATE = 5,
  COMMENT4_STATE = 6,
  COMMAND_STATE = 7,
  ERROR_STATE = 8,
  SEND_STATE = 9,
  RECEIVE_STATE = 10,
  END_STATE = 11,
  END_CMD_STATE = 12,
  SHUT_DOWN_STATE = 13,
  STATE_COUNT = 14
};

// Scanner states (src/scanner): cut the script into commands.
int start_state(FILE* in, char* buf, int size);
int str1_state(FILE* in, char* buf, int size);
int str2_state(FILE* in, char* buf, int size);
int comment1_state(FILE* in, char* buf, int size);
int comment2_state(FILE* in, char* buf, int size);
int comment3_state(FILE* in, char* buf, int size);
int comment4_state(FILE* in, char* buf, int size);
int command_state(FILE* in, char* buf, int size);
int end_state(FILE* in, char* buf, int size);
int end_cmd_state(FILE* in, char* buf, int size);

// Exchange states (src/exchange): talk to the board.
int send_state(FILE* in, char* buf, int size);
int receive_state(FILE* in, char* buf, int size);
int shut_down_state(FILE* in, char* buf, int size);

// Reports the error stored in error_num on the console, then in the log; returns -2.
int error_state(FILE* in, char* buf, int size);

// The state table, indexed by state number.
extern const state_fn fptr[STATE_COUNT];

// Plays the whole script from state 0 until a state ends the run, then applies
// the rule for error 8 (no command completed before an error).
void do_commands(FILE* in, char* buf, int size);

// Value of a status field of hexadecimal digits (either case, upper-cased in
// place); -1 when a character is not a digit; 0 for an empty text.
int xtoi(char* text);
