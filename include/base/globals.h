// The tool's program-wide state: one run, one thread, one set of variables.
// Every variable is defined once, in src/base/globals.cc.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdio>

#include "values.h"

// Size of the one working buffer: a command of at most 2046 characters, its
// line feed and the terminating NUL.
constexpr int BUFFER_SIZE = 2048;

// The tool's name as invoked, cut to 255 characters; first field of every error line.
extern char app_name[256];
// The script named by -f; null until -f gives it.
extern const char* inputfilename;
// The log file named by -l; null without -l.
extern const char* log_file;
// 1 when -l was given.
extern int log_seen;
// The board's host name or dotted address, from -s or DEVICEIPADDRESS0, never changed.
extern const char* server_name;
// 0: only errors are logged; any other value: the traffic is logged too. -v sets
// it to 1 and every board error adds one.
extern int verbose;
// The log file stream; owned by bio_out once that exists.
extern FILE* outfile;
// The script, opened for binary reading.
extern FILE* infile;
// The log channel over outfile; every log line goes through it.
extern BIO* bio_out;
// The run's TLS context and its one connection to the board.
extern SSL_CTX* ssl_ctx;
extern SSL* ssl;
// The working buffer: the command being assembled, then the reply to it.
// Past the end of its text the buffer holds only zeros: every state that
// writes to it keeps it so, and the exchange relies on it to clear no more
// than the bytes a text used.
extern char buffer[BUFFER_SIZE];
// Code of the error to report (an index of error_table); keeps the last code stored.
extern int error_num;
// Commands the scanner has completed and handed to send_state in this run.
extern int num_commands;
// Texts of the script (the terminator command included) that the board has
// answered with status 0 in this run.
extern int commands_answered;
// Counted bytes of the command being assembled; zero between commands.
extern int command_flag;
// Bit FLAG_TERMINATOR_SENT and bit FLAG_AFTER_TERMINATOR; never cleared in a run.
extern int flags;
// Where the text that the scanner is assembling ends, kept from one of its
// states to the next so that a growing command is not measured afresh at every
// state. It holds only for the buffer it names, and only while that buffer
// still ends there; a null buffer keeps nothing.
struct text_mark {
  const char* buf;
  size_t len;
};
extern text_mark scan_mark;
// Number of error reports error_state has made in this run; decides exit status 3.
extern int errors_reported;
// Whether VELTRAX_VALUES turned the ${NAME} places of commands on; set once at start.
extern bool values_enabled;
// The values the script may name, read from VELTRAX_VALUES' sources at start.
extern values_table run_values;
// The command as the board gets it when its values changed it (line feed
// included, NUL-terminated), and its length; 0 when send_state sends the
// working buffer as it is. Set by the scanner as it completes a command,
// wiped by send_state once written.
extern char send_text[BUFFER_SIZE];
extern size_t send_text_len;

// flags: a text containing END_QUARN has been sent.
constexpr int FLAG_TERMINATOR_SENT = 1;
// flags: end_state has read a '<' after the terminator command.
constexpr int FLAG_AFTER_TERMINATOR = 2;

// Puts every variable above back to its value at program start, then calls
// every reset that a module above this layer has added for its own state (for
// tests; releases nothing).
void reset_run_state();

// Adds reset to the calls of reset_run_state; a module that keeps run state
// of its own adds its reset when it first takes state. Adding the same reset
// again changes nothing.
void add_run_state_reset(void (*reset)());
