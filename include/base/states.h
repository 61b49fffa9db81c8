// The state machine that plays a script: the state numbers and the form of a
// state function. The states live with their layers (scanner.h, exchange.h,
// driver.h); the driver's table fptr puts them in this order.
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
