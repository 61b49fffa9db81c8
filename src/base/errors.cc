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
