// The traffic records written to the console and the log in verbose mode.
#pragma once

// Writes "<kind> (<count>):\n<text>\n" (kind is "Sending" or "Receiving") to
// standard output when to_console is set, then to the log.
void print_traffic_record(const char* kind, int count, const char* text, bool to_console);
