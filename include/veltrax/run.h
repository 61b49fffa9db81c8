// The run from start-up to teardown, and every way the process ends.
#pragma once

#include <cstdio>

// The whole run: what main does; returns the exit status.
int veltrax_main(int argc, char** argv);

// Makes the connection to the board. When it cannot be made, reports why (a
// line on the console and in the log, the toolkit's error lines in the log)
// and ends the process with status 1 (no TLS context) or 255 (no connection).
void connect_to_board();

// Opens the script named by -f (inputfilename) as infile, which the scanner
// reads a block at a time into script_buffer. When it cannot be opened,
// reports it on standard error and in the log, closes the log, and returns
// false.
bool open_script();

// Closes the script and makes the scanner forget it, which cleanses what of
// script_buffer the script was read into.
void close_script();

// Opens the log for reading and writing, created when absent and emptied when
// present; *is_script is set, and nothing is emptied, when the log is the
// script itself. A log the tool creates is its owner's alone: it holds the
// board's replies. An existing log keeps its mode. A log named after the board
// (named_after_board), and every log of a fleet's child, must be a regular
// file of that name, never a symlink to a file elsewhere that would be
// emptied, nor a named pipe that would swallow the log; any other log that -l
// names is opened as given (-l /dev/stdout). The log has no stream buffer:
// each record reaches the file whole when it is made, so that a run killed on
// its way leaves every record it made. Null when it cannot be opened.
FILE* open_log(const char* name, bool named_after_board, bool* is_script);

// Ends the process with a status; the one way the tool ends early with a status.
[[noreturn]] void end_process(int status);

// How end_process ends the process once the run's result is written: exit,
// unless the run was forked from a fleet's helper, which ends its children
// at once.
extern void (*end_process_by)(int status);

// Ends a run that a signal interrupted: the board is told that the run ends
// (end_interrupted_session), error 15 is reported unless it has been, the log
// is flushed and closed, and the process ends by the signal.
[[noreturn]] void end_interrupted_run();
