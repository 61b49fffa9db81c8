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

// The defaults: SSL_write and SSL_read with every result sorted by
// SSL_get_error, on a blocking socket. Once bound_board_calls has been
// called, each call ends by VELTRAX_REPLY_TIMEOUT from its start, with no
// more system calls than it takes unbounded. While board_grace is set, the
// call is bounded by the grace instead, on a socket made non-blocking. A call
// made after a signal interrupted the run returns BOARD_INTERRUPTED at once,
// unless board_grace is set.
int tls_write(SSL* s, const void* data, int len);
int tls_read(SSL* s, void* data, int len);

// Bounds every read and write of s's socket, the handshake's included, by the
// deadline of the call under way (VELTRAX_REPLY_TIMEOUT from its start), with
// the socket's own time limits; once a connection, when the bound is set.
void bound_board_calls(SSL* s);
