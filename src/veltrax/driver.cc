// The state-machine driver, its table of states and the error report.
#include "driver.h"

#include <cstdio>
#include <cstring>

#include "errors.h"
#include "exchange.h"
#include "globals.h"
#include "messages.h"
#include "result.h"
#include "scanner.h"
#include "states.h"

const state_fn fptr[STATE_COUNT] = {
    start_state,     // 0
    str1_state,      // 1
    str2_state,      // 2
    comment1_state,  // 3
    comment2_state,  // 4
    comment3_state,  // 5
    comment4_state,  // 6
    command_state,   // 7
    error_state,     // 8
    send_state,      // 9
    receive_state,   // 10
    end_state,       // 11
    end_cmd_state,   // 12
    shut_down_state  // 13
};

void do_commands(FILE* in, char* buf, int size) {
  memset(buf, 0, static_cast<size_t>(size));
  int state = START_STATE;
  while (state >= 0) state = fptr[state](in, buf, size);
  // An error before any command was completed leaves the operator without a
  // hint that nothing reached the board: say so in a second report.
  if (state != RUN_ENDED && num_commands == 0) {
    error_num = ERR_NO_COMMANDS;
    error_state(nullptr, buf, size);
  }
}

namespace {

// The codes error_state has reported in this run, one bit each.
unsigned long reported_codes = 0;

void reset_reported_codes() {
  reported_codes = 0;
}

}  // namespace

int error_state(FILE*, char*, int) {
  const char* message = error_message(error_num);
  console_and_log("%s: ERROR: %s\n", app_name, message);
  result_note_error(error_num);
  errors_reported++;
  if (error_num >= 0 && error_num < ERR_COUNT) {
    add_run_state_reset(reset_reported_codes);
    reported_codes |= 1ul << error_num;
  }
  return RUN_ENDED_WITH_ERROR;
}

bool error_reported(int code) {
  return code >= 0 && code < ERR_COUNT && (reported_codes & (1ul << code)) != 0;
}
