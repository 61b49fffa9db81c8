// The two calls through which every byte goes to and comes from the board.
// They default to the TLS connection; tests put a fake board behind them.
#pragma once

#include <openssl/ssl.h>

// What a call returns when it moved no bytes.
enum board_io_failure {
  BOARD_CLOSED = 0,        // the board closed the connection
  BOARD_FAILED = -1,       // the connection failed (a failed handshake included)
  BOARD_TIMED_OUT = -2,    // VELTRAX_REPLY_TIMEOUT (or the grace) passed first
  BOARD_INTERRUPTED = -3,  // a signal interrupted the run
};

// The terminator command of an interrupted run gets this long, in milliseconds.
constexpr long long kInterruptGraceMs = 2000;

// Writes len bytes; returns len on success, or one of board_io_failure.
using board_write_fn = int (*)(SSL* s, const void* data, int len);
// Reads at most len bytes from one record; returns the count, or one of
// board_io_failure.
using board_read_fn = int (*)(SSL* s, void* data, int len);

extern board_write_fn board_write;
extern board_read_fn board_read;

// Why the last call through board_write or board_read failed, as the TLS
// library and the system told it. Every failed call sets it whole.
struct board_io_cause {
  int ssl_error;            // SSL_get_error's answer; SSL_ERROR_NONE: no cause known
  unsigned long tls_error;  // the oldest entry the call left on the TLS library's error queue, or 0
  int sys_errno;            // the system's error number when the call failed, or 0
  bool handshake_done;      // whether the handshake was complete when the call ended; a
                            // connection that failed for good no longer reads as complete
};
extern board_io_cause board_cause;

// The defaults: SSL_write and SSL_read with every result sorted by
// SSL_get_error, on a blocking socket, the cause of a failure kept in
// board_cause. Once bound_board_calls has been
// called, each call ends by VELTRAX_REPLY_TIMEOUT from its start, with no
// more system calls than it takes unbounded. While board_grace is set, the
// call is bounded by the grace instead, on a socket made non-blocking. A call
// made after a signal interrupted the run returns BOARD_INTERRUPTED at once,
// unless board_grace is set.
int tls_write(SSL* s, const void* data, int len);
int tls_read(SSL* s, void* data, int len);

// Completes the handshake alone, as the first write would, within the same
// bound and with the same sorting of its failures, and sends no byte of the
// exchange: a keyscan's probe. Returns 1, or one of board_io_failure.
int tls_handshake(SSL* s);

// Bounds every read and write of s's socket, the handshake's included, by the
// deadline of the call under way (VELTRAX_REPLY_TIMEOUT from its start), with
// the socket's own time limits; once a connection, when the bound is set.
void bound_board_calls(SSL* s);
