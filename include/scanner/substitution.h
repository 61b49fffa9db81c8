// The ${NAME} places of a command, filled with the run's values as the
// scanner completes the command: the board gets the values, every record the
// command as written.
#pragma once

#include <cstddef>
#include <string>

// Reads the sources that setting (VELTRAX_VALUES; null or empty: none) lists
// into run_values, with environment for the source "env", and turns the places
// on; every credential among the values is handed to the masking. False with
// err set (one line, no line feed, never a value) when a source is refused.
bool read_values_setting(const char* setting, char** environment, std::string* err);

// Hands every value in run_values whose name is a credential's, as it is and
// as it is sent once escaped, to the masking of the records.
void remember_credentials();

// Fills the places of the command of len bytes in buf (from its '<' to its
// '>', as written) into send_text, for a command of at most size - 2
// characters once filled, and ends send_text with a line feed. A command
// without places leaves send_text empty: the buffer goes as it is. Returns -1
// when the command can be sent, otherwise the code of the error (a place of
// another form, a name no source defines, a command too long once filled)
// with *where set to the offset in buf of the place at fault.
int substitute_values(const char* buf, size_t len, int size, size_t* where);
