// The two calls through which every byte goes to and comes from the board.
// They default to the TLS connection; tests put a fake board behind them.
#pragma once

#include <openssl/ssl.h>

// Writes len bytes; returns len on success, 0 or less on failure (a failed
// handshake included).
using board_write_fn = int (*)(SSL* s, const void* data, int len);
// Reads at most len bytes from one record; returns the count, or 0 or less
// when the board has closed the connection or it failed.
using board_read_fn = int (*)(SSL* s, void* data, int len);

extern board_write_fn board_write;
extern board_read_fn board_read;

// The defaults: SSL_write and SSL_read with every result sorted by SSL_get_error.
int tls_write(SSL* s, const void* data, int len);
int tls_read(SSL* s, void* data, int len);
