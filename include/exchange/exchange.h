// The exchange states: write one text to the board, read one reply and check
// its status, and end an exchange that failed with the terminator command.
// Each relies on the working buffer's rule (globals.h: past the end of its
// text the buffer holds only zeros) and keeps it.
#pragma once

#include <cstdio>

// Writes the text in buf; goes on to receive_state, or to error_state when
// the write fails: error 14 when the trust check refused the board, else
// error 13 with send_failure saying what failed (the handshake, the
// declaration, the command of a line, or the terminator command after which
// error) and why, from board_cause. A write cut short by
// VELTRAX_REPLY_TIMEOUT (error 16) or by a signal (error 15) goes to
// shut_down_state once the board holds a session, to error_state before (a
// handshake that did not complete).
int send_state(FILE* in, char* buf, int size);

// Completes the handshake and writes nothing of the exchange, for a
// keyscan's probe; false, with the error that send_state would store for a
// failed declaration (14, 13 with send_failure saying why, 16, 15), when it
// fails or the trust check refuses the board.
bool handshake_alone();

// Reads one reply into buf and checks its status field; goes back to the
// scanner (state 0, or 11 after the terminator command) on status 0, or to
// shut_down_state with error 10, 11 or 12, 16 when VELTRAX_REPLY_TIMEOUT
// passed first, 15 when a signal interrupted the run.
int receive_state(FILE* in, char* buf, int size);

// Writes the terminator command after an error; goes to error_state. Error
// 16 stays the error whatever the write meets; any other error that the
// write fails after is replaced by error 13, and send_failure names it. In an
// interrupted run the terminator goes as end_interrupted_session says, and the
// error is 15.
int shut_down_state(FILE* in, char* buf, int size);

// Ends the session of a run that a signal interrupted: when the board holds a
// session and no terminator command has been written whole yet, writes it,
// under the grace (board_grace); stores error 15.
void end_interrupted_session(char* buf);

// Value of a status field of hexadecimal digits (either case, upper-cased in
// place); -1 when a character is not a digit; 0 for an empty text.
int xtoi(char* text);

// The error after which the terminator command was written, when that write
// failed too and its error 13 took the place of the first in error_num; -1
// otherwise.
int error_before_failed_terminator();
