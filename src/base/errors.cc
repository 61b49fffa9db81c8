// The messages of the error codes, one table indexed by code.
#include "errors.h"

const char* const error_table[ERR_COUNT] = {
    "Premature end of file found",
    "Premature end of file found, possible imbalanced string quotes",
    "Premature end of file found in a comment",
    "Premature end of file found in a command",
    "Internal buffer overflow",
    "Unknown symbol or invalid character groupings in input",
    "Malformed comment found",
    "Command cannot be blank",
    "There were no commands executed from this script",
    "There was text in the file that was past the \"END_QUARN\" command",
    "Data receive failed",
    "Cannot interpret response from the ORVID board.  The response must be corrupt",
    "The ORVID board has returned an error",
    "Cannot send command.  Are you using the correct encription strength?",
    "The board's certificate is not trusted",
    "The run was interrupted",
    "The ORVID board did not answer in time",
    "A value named in the script is not defined",
    "The script could not be read",
};
static_assert(sizeof error_table / sizeof error_table[0] == ERR_COUNT);

const char* error_message(int code) {
  if (code < 0 || code >= ERR_COUNT) return "Unknown error";
  return error_table[code];
}

const error_detail error_details[ERR_COUNT] = {
    DETAIL_POSITION,  // the end of the script, after whitespace, a '<' or a '/'
    DETAIL_POSITION,  // the end of the script inside a string
    DETAIL_POSITION,  // the end of the script inside a comment
    DETAIL_POSITION,  // the end of the script inside a command
    DETAIL_POSITION,  // the byte that did not fit
    DETAIL_POSITION,  // the unknown byte
    DETAIL_POSITION,  // the byte after "<!" or "<!-"
    DETAIL_POSITION,  // the '>' of the blank command
    DETAIL_NONE,      // follows another report, which said where
    DETAIL_POSITION,  // the first byte of the text past the terminator command
    DETAIL_COMMAND,   // no reply
    DETAIL_COMMAND,   // a reply without a status
    DETAIL_COMMAND,   // a reply with another status
    DETAIL_CAUSE,     // a failed write or handshake
    DETAIL_NONE,      // the trust check logs its own detail line
    DETAIL_NONE,      // an interruption
    DETAIL_NONE,      // a board that did not answer in time
    DETAIL_POSITION,  // the place of the value that no source defines
    DETAIL_NONE,      // a script that could not be read
};
static_assert(sizeof error_details / sizeof error_details[0] == ERR_COUNT);

error_detail error_detail_of(int code) {
  if (code < 0 || code >= ERR_COUNT) return DETAIL_NONE;
  return error_details[code];
}
