// The TLS connection to the board.
#pragma once

#include <openssl/ssl.h>

#include <string>

// What makeSSLConnection could do.
enum connect_outcome {
  CONNECT_OK = 0,      // ssl_ctx and ssl are ready for the handshake
  CONNECT_NO_CONTEXT,  // the TLS context or the connection object could not be made
  CONNECT_NO_BOARD,    // no TCP connection to the board could be made
  CONNECT_INTERRUPTED  // a signal interrupted the run before the connection was made
};

// A client context with the tool's parameters, before any board's check is
// attached; null when the library cannot make one.
SSL_CTX* make_client_context();

// Makes ssl_ctx (unless one was made ready before the run) and ssl,
// connected to port 443 of server_name and ready for the handshake, with the board's certificate
// check attached and, when VELTRAX_REPLY_TIMEOUT is set, every call bounded (bound_board_calls). On
// a failure *err gets the line that reports it and the toolkit's error queue holds the reasons; the
// caller reports them and ends the run. An interrupted run (CONNECT_INTERRUPTED) has nothing to
// report but the interruption.
connect_outcome makeSSLConnection(std::string* err);

// Opens one blocking TCP connection to a target "host:port", over IPv6 when the
// host is bracketed ("[::1]:443"), else over IPv4, within
// VELTRAX_CONNECT_TIMEOUT when it is set (a connect that takes longer fails
// with the system's "Connection timed out"); returns the socket (stored in
// *sock) or a negative value with the reasons queued on the toolkit's error
// queue. A signal that interrupts the run abandons the connect and queues
// nothing. With nonblocking set the socket is returned non-blocking, perhaps
// still connecting.
int SIO_connect(const char* target, const char* default_port, int nonblocking, int* sock);

// The port a port text names: its number when that is 1 to 65535, else a service name
// (the services database, then the fixed names); -1 when it names none.
int SIO_port_number(const char* text);

// Releases the toolkit's global tables at the end of the run.
void SSL_library_cleanup();
