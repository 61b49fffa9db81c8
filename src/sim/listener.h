// The simulator's listener: the boards' listening sockets, the signals that
// stop it, and the one event loop that drives every session and its timers.
#pragma once

#include <openssl/ssl.h>

// Listens on every board, writes the boards' files, prints the readiness line
// and serves until a signal or the last allowed connection; returns the exit
// status.
int run_server(SSL_CTX* ctx);
