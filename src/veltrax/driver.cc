// The state-machine driver, its table of states and the error report.
#include "driver.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// The script's name as -f gave it.
const char* script_name() {
  return inputfilename != nullptr ? inputfilename : "";
}

// The name of a command, for the run's result: the characters after its '<'
// up to a blank, '/' or '>'.
std::string command_name(const char* text) {
  const char* name = text[0] == '<' ? text + 1 : text;
  return std::string(name, strcspn(name, " \t\r\n\v\f/>"));
}

// The command whose reply failed: the line where it begins and its text.
void report_command() {
  std::string shown = one_line_text(last_command.text);
  console_and_log("%s: in reply to the command at line %d of %s: %s\n", app_name,
                  last_command.start.line, script_name(), shown.c_str());
  result_note_command(last_command.start.line, command_name(last_command.text).c_str());
}

// The run's first error, for its result: the one reported, or the error that
// a failed write of the terminator command followed (which the report names
// in its cause), with the command whose reply failed.
void note_first_error() {
  int first = error_num == ERR_SEND_FAILED ? error_before_failed_terminator() : -1;
  if (first < 0) {
    result_note_error(error_num);
    return;
  }
  result_note_error(first);
  if (error_detail_of(first) == DETAIL_COMMAND) {
    result_note_command(last_command.start.line, command_name(last_command.text).c_str());
  } else if (error_detail_of(first) == DETAIL_POSITION) {
    result_note_place(error_position.line, error_position.column);
  }
}

// The line after the report of code that says where or why, if the code has
// one; the run's result takes the place too.
void report_detail(int code) {
  switch (error_detail_of(code)) {
    case DETAIL_POSITION:
      report_position(error_position.line, error_position.column);
      result_note_place(error_position.line, error_position.column);
      break;
    case DETAIL_COMMAND:
      report_command();
      break;
    case DETAIL_CAUSE:
      if (send_failure[0] != '\0') console_and_log("%s: %s\n", app_name, send_failure);
      break;
    case DETAIL_NONE:
      break;
  }
}

}  // namespace

void report_position(int line, int column) {
  console_and_log("%s: at line %d, column %d of %s\n", app_name, line, column, script_name());
}

int error_state(FILE*, char*, int) {
  const char* message = error_message(error_num);
  console_and_log("%s: ERROR: %s\n", app_name, message);
  note_first_error();
  report_detail(error_num);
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
