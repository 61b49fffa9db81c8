// The error codes a run can report, and their messages.
#pragma once

enum error_code {
  ERR_EOF = 0,
  ERR_EOF_IN_STRING = 1,
  ERR_EOF_IN_COMMENT = 2,
  ERR_EOF_IN_COMMAND = 3,
  ERR_BUFFER_OVERFLOW = 4,
  ERR_UNKNOWN_SYMBOL = 5,
  ERR_MALFORMED_COMMENT = 6,
  ERR_BLANK_COMMAND = 7,
  ERR_NO_COMMANDS = 8,
  ERR_TEXT_PAST_END = 9,
  ERR_RECEIVE_FAILED = 10,
  ERR_CORRUPT_RESPONSE = 11,
  ERR_BOARD_ERROR = 12,
  ERR_SEND_FAILED = 13,
  ERR_UNTRUSTED_BOARD = 14,
  ERR_INTERRUPTED = 15,
  ERR_REPLY_TIMEOUT = 16,
  ERR_UNDEFINED_VALUE = 17,
  ERR_SCRIPT_UNREADABLE = 18,
  ERR_COUNT = 19
};

// The messages, indexed by error code.
extern const char* const error_table[ERR_COUNT];

// The message of a code; a fixed text for a code outside the table.
const char* error_message(int code);

// What the line that follows an error's report says.
enum error_detail {
  DETAIL_NONE = 0,  // no such line
  DETAIL_POSITION,  // where in the script the error was found
  DETAIL_COMMAND,   // the command whose reply failed
  DETAIL_CAUSE      // what failed and why
};

// The detail of each code, indexed like error_table.
extern const error_detail error_details[ERR_COUNT];

// The detail of a code; none for a code outside the table.
error_detail error_detail_of(int code);
