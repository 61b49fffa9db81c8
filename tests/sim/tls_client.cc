// The simulator tests' TLS client.
#include "tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "key_pins.h"

// Opens TLS connections to a server on the loopback interface and exchanges text over them.
// tls_connect takes its socket from tcp_connect and stores socket, context and session in the
// Client as each is made, so the destructor can clean up after a failure at any step. send_text,
// read_record and peer_pin work on that session and need a successful connect first.
const char kDeclaration[] = "<?xml version=\"1.0\"?>\r\n";
const std::string kOk = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";

int tcp_connect(int port, int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  struct timeval tv = {5, 0};
  // Set before connect, because on Linux the send timeout bounds the connect as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r = -1;
  if (family == AF_INET6) {
    struct sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    r = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  } else {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Client::~Client() {
  // Both free calls accept null. SSL_set_fd leaves the descriptor with the caller, so it has to be
  // closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) close(fd);
}

bool tls_connect(Client* c, int port, int version, int family) {
  c->fd = tcp_connect(port, family);
  if (c->fd < 0) return false;
  c->ctx = SSL_CTX_new(TLS_client_method());
  // Level 0 lifts OpenSSL's minimum strengths; at its default level, OpenSSL 3 would refuse TLS
  // 1.0 and 1.1 handshakes.
  SSL_CTX_set_security_level(c->ctx, 0);
  SSL_CTX_set_min_proto_version(c->ctx, version != 0 ? version : TLS1_VERSION);
  SSL_CTX_set_max_proto_version(c->ctx, version != 0 ? version : TLS1_3_VERSION);
  c->ssl = SSL_new(c->ctx);
  SSL_set_fd(c->ssl, c->fd);
  // SSL_get_error also looks at the thread's error queue, so a stale entry would distort its
  // answer.
  ERR_clear_error();
  int r = SSL_connect(c->ssl);
  if (r == 1) return true;
  SSL_get_error(c->ssl, r);
  ERR_clear_error();
  return false;
}

bool send_text(Client* c, const std::string& text) {
  ERR_clear_error();
  int r = SSL_write(c->ssl, text.data(), static_cast<int>(text.size()));
  if (r == static_cast<int>(text.size())) return true;
  SSL_get_error(c->ssl, r);
  ERR_clear_error();
  return false;
}

read_result read_record(Client* c, std::string* out) {
  // Larger than the 16384 bytes of plaintext a TLS record may hold, so one read can take a whole
  // record.
  char buf[20000];
  out->clear();
  ERR_clear_error();
  int r = SSL_read(c->ssl, buf, sizeof buf);
  if (r > 0) {
    out->assign(buf, static_cast<size_t>(r));
    return READ_DATA;
  }
  int e = SSL_get_error(c->ssl, r);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return READ_CLOSED;
  // The peer dropped the connection without a close_notify, which OpenSSL 3 reports as this
  // reason. A receive timeout ends in READ_FAILED instead.
  if (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return READ_EOF;
  return READ_FAILED;
}

bool open_session(Client* c, int port, int family) {
  return tls_connect(c, port, 0, family) && send_text(c, kDeclaration);
}

std::string peer_pin(Client* c) {
  X509* seen = SSL_get1_peer_certificate(c->ssl);
  if (seen == nullptr) return "";
  // The public key is borrowed from the certificate, so the pin is computed before the certificate
  // is freed.
  std::string pin = pin_worked_out(X509_get0_pubkey(seen));
  X509_free(seen);
  return pin;
}
