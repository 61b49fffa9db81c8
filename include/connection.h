// The TLS connection to the board and the toolkit's error lines.
#pragma once

#include <openssl/bio.h>

// Makes ssl_ctx and ssl, connected to port 443 of server_name and ready for
// the handshake; on failure reports and ends the process (status 1 or 255).
void makeSSLConnection();

// Opens one blocking IPv4 TCP connection to a target "host:port"; returns the
// socket (stored in *sock) or a negative value with the reasons queued on the
// toolkit's error queue.
int SIO_connect(const char* target, const char* default_port, int nonblocking, int* sock);

// The port a port text names: its number modulo 65536 when that is not 0, else a
// service name (the services database, then the fixed names); -1 when it names none.
int SIO_port_number(const char* text);

// Writes every entry of the calling thread's error queue to the log channel,
// oldest first, one line each, and empties the queue.
void print_toolkit_errors(BIO* out);

// Releases the toolkit's global tables at the end of the run.
void SSL_library_cleanup();
