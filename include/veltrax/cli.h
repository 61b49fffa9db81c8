// The command line and the usage text.
#pragma once

// Reads the options and DEVICEIPADDRESS0 into the program-wide settings; shows
// the usage text (and ends the process) on a malformed command line, and ends
// the process with 255 when no board address is known.
void checkArgs(int argc, char** argv);

// Writes the usage text to standard error and ends the process with status.
[[noreturn]] void Usage(const char* name, int status);
