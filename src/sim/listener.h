// The simulator's listener: the listening socket, the signals that stop it, and
// the one event loop that drives every session and its timers.
#pragma once

#include <openssl/ssl.h>

// Listens, prints the readiness line and serves until a signal or the last
// allowed connection; returns the exit status.
int run_server(SSL_CTX* ctx);
