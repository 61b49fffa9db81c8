// The tool's program-wide state: one run, one thread, one set of variables.
// Every variable is defined once, in src/base/globals.cc.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstddef>
#include <cstdio>

#include "values.h"

// Size of the one working buffer: a command of at most 2046 characters, its
// line feed and the terminating NUL.
constexpr int BUFFER_SIZE = 2048;

// Size of the script stream's buffer: the scanner reads one byte at a time,
// and a larger buffer means fewer reads of the file (about a fifth faster
// through long comments).
constexpr size_t SCRIPT_BUFFER_SIZE = 64 * 1024;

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
// The buffer the scanner reads the script into, a block at a time: the
// tool's own, so that the run cleanses it when it ends (scripts carry the
// board's credentials). reset_run_state leaves it alone: it holds nothing
// once a run has ended.
extern char script_buffer[SCRIPT_BUFFER_SIZE];
// The log channel over outfile; every log line goes through it.
extern BIO* bio_out;
// The run's TLS context and its one connection to the board.
extern SSL_CTX* ssl_ctx;
// Whether ssl_ctx was handed to the run ready-made (a fleet's helper made it
// before forking the run): the run uses it and leaves it to its maker.
extern bool ssl_ctx_handed;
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
// Texts of the script (the terminator command included, the one added after
// an error not) that were written to the board in whole or in part in this
// run: every write once the handshake had completed. 0 means that nothing of
// the script reached the board.
extern int commands_sent;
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

// The time limits from the environment, in milliseconds; 0: no limit. Read
// once at start, before any file is opened.
// VELTRAX_CONNECT_TIMEOUT: the TCP connect to the board.
extern long long connect_timeout_ms;
// VELTRAX_REPLY_TIMEOUT: the handshake, each write, and each reply from its
// first byte to its last record.
extern long long reply_timeout_ms;
// A write to the board has succeeded: the handshake, which happens inside the
// first write, has completed and the board holds a session for the run.
extern bool session_open;
// A text containing END_QUARN has been written whole to the board.
extern bool terminator_written;
// Set while the terminator command of an interrupted run is written: the
// signal no longer stops the write, which is bounded by the grace instead of
// VELTRAX_REPLY_TIMEOUT.
extern bool board_grace;
// The system's error number of the first write to the log that failed; 0
// while every write has succeeded. Decides exit status 3, as an error report does.
extern int log_write_errno;

// The signal (SIGINT, SIGTERM or SIGHUP) that interrupted the run; 0 while
// none has. Only the signal handler sets it.
extern volatile sig_atomic_t interrupt_signal;
// The descriptors that the signal handler makes non-blocking, so that no call
// on them waits past the signal: the board's socket once it exists, and the
// script's; -1 while there is none.
extern volatile sig_atomic_t board_socket_fd;
extern volatile sig_atomic_t script_fd;
// The pipe through which the signal handler wakes a wait for the board: its
// read end becomes readable when a signal comes; -1 before the handler is installed.
extern int interrupt_wake_fd;
extern int interrupt_wake_write_fd;
// A place in the script: its line and column, both from 1. A line ends at a
// line feed; every byte before it is one column (a tab too), but for a
// carriage return right before the line feed, which is none. {0, 0}: no place.
struct script_position {
  int line;
  int column;
};
// Where the syntax error stored in error_num (codes 0 to 7 and 9) was found:
// the byte at which the scanner found it, or, at the end of the script, the
// place just after its last byte. {0, 0} until the scanner finds one.
extern script_position error_position;

// How much of a command the report of its failed reply shows.
constexpr size_t COMMAND_EXCERPT_SIZE = 60;
// The command the exchange writes and whose reply it checks, as the scanner
// completed it: the place of its '<' and its first bytes as written, NUL-terminated.
struct command_excerpt {
  script_position start;
  char text[COMMAND_EXCERPT_SIZE + 1];
};
extern command_excerpt last_command;

// What failed and why, in words, when a write to the board failed (error 13);
// set by the exchange, shown on the line after the report. Empty otherwise.
constexpr size_t SEND_FAILURE_SIZE = 512;
extern char send_failure[SEND_FAILURE_SIZE];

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
