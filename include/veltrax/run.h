// The run from start-up to teardown, and every way the process ends.
#pragma once

// The whole run: what main does; returns the exit status.
int veltrax_main(int argc, char** argv);

// Makes the connection to the board. When it cannot be made, reports why (a
// line on the console and in the log, the toolkit's error lines in the log)
// and ends the process with status 1 (no TLS context) or 255 (no connection).
void connect_to_board();

// Ends the process with a status; the one way the tool ends early.
[[noreturn]] void end_process(int status);
