// The simulator tests' own TLS client: blocking, bounded, one write per text
// and one read per record, so that what the tests see is what went on the wire.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>

// The XML declaration every session starts with, and the default reply.
extern const char kDeclaration[];
extern const std::string kOk;

// A blocking TCP connection to a loopback port, every read and write bounded
// by 5 s; -1 when it cannot be made.
int tcp_connect(int port, int family = AF_INET);

// What one read of the client saw.
enum read_result { READ_DATA, READ_CLOSED, READ_EOF, READ_FAILED };

// A connection of the client; everything it holds is freed with it.
struct Client {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();
};

// Connects and completes the handshake; version 0 lets the client offer every
// version from TLS 1.0 to 1.3, any other pins it to that one.
bool tls_connect(Client* c, int port, int version = 0, int family = AF_INET);

// Writes text with one SSL_write; false unless all of it went.
bool send_text(Client* c, const std::string& text);

// Reads one record into *out, or tells why there was none.
read_result read_record(Client* c, std::string* out);

// Connects, sends the declaration and returns false if anything of it failed.
bool open_session(Client* c, int port, int family = AF_INET);

// The pin of the key that the peer of a connected client presented; empty
// when it presented none.
std::string peer_pin(Client* c);
