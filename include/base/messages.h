// The one place where the tool writes its messages: standard output (the
// console), standard error and the log (bio_out). A message is formatted once
// and written whole to each place, console first; its format ends its own
// lines. Formats are checked by the compiler: bytes from a script or a reply
// are only ever arguments.
#pragma once

#include <cstddef>
#include <string>

#include "globals.h"
#include "mask.h"

#define VELTRAX_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

// Writes the message to standard output, then to the log.
void console_and_log(const char* format, ...) VELTRAX_PRINTF(1, 2);

// Writes the message to the log only.
void log_only(const char* format, ...) VELTRAX_PRINTF(1, 2);

// Writes the message to standard output only.
void console_only(const char* format, ...) VELTRAX_PRINTF(1, 2);

// Writes the message to standard error only.
void stderr_only(const char* format, ...) VELTRAX_PRINTF(1, 2);

// Writes the message to standard error, then to the log.
void stderr_and_log(const char* format, ...) VELTRAX_PRINTF(1, 2);

// Writes the traffic record "<kind> (<count>):\n<text>\n" (kind is "Sending"
// or "Receiving") to standard output when to_console is set, then to the log,
// with every secret in text masked (mask.h) and its control bytes but TAB, CR
// and LF, and DEL, shown as \xhh (lower-case hex); count stays that of the
// bytes sent or received.
void print_traffic_record(const char* kind, int count, const char* text, bool to_console);

// Writes the traffic record of one read of the board's reply as
// print_traffic_record does ("Receiving"), with the edges that
// mask_reply_record found for it hidden too.
void print_reply_record(int count, const char* text, reply_edges edges, bool to_console);

// The text of a command on one line, as a report shows it: its secrets
// masked and its control bytes spelled out as in the traffic records, and
// each carriage return, line feed and tab shown as a space.
std::string one_line_text(const char* text);
