// One session of the simulator as a state machine over a non-blocking socket:
// the handshake, the records it reads, the reply or fault each one gets, and
// the close with its reason.
#include "connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "args.h"
#include "transcript.h"

namespace {

// A record holds at most 16384 bytes of text; one read takes one record whole.
// Each worker thread reads into its own.
thread_local char read_buf[16384 + 256];

// The newest reason on the TLS library's error queue, between double quotes.
std::string quoted_tls_reason(int ssl_error) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
    text = strerror(errno);
  } else if (ssl_error == SSL_ERROR_SYSCALL) {
    text = "unexpected eof";
  } else {
    text = "TLS error " + std::to_string(ssl_error);
  }
  ERR_clear_error();
  return escape_bytes(text);
}

// Why a read after the handshake failed: "peer", "eof", "reset" or an error.
std::string read_failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "peer";
  unsigned long e = ERR_peek_last_error();
  if (ssl_error == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return "eof";
  }
  if (ssl_error == SSL_ERROR_SYSCALL && e == 0 && (errno == 0 || errno == ECONNRESET)) {
    return errno == 0 ? "eof" : "reset";
  }
  return "error " + quoted_tls_reason(ssl_error);
}

// A call that could not go on: what the socket must do first, or false for a
// failure that ends the session.
bool must_wait(int ssl_error, conn_wait* wait) {
  if (ssl_error == SSL_ERROR_WANT_READ) {
    *wait = WAIT_READ;
    return true;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    *wait = WAIT_WRITE;
    return true;
  }
  return false;
}

// A record has arrived: the declaration is taken silently; any other record
// gets the reply (or the fault) of the first rule that matches it, or none
// from a "silent" rule, after which the session reads on.
void take_record(sim_conn* c, int len) {
  std::string record(read_buf, static_cast<size_t>(len));
  c->records++;
  transcript_line(c->board->no, c->no, "recv", std::to_string(len) + " " + escape_bytes(record));
  if (c->records == 1) return;
  c->rule = find_rule(rules, c->board->no, record);
  if (c->rule != nullptr && c->rule->silent) return;
  c->parts = build_reply(c->rule);
  c->next_part = 0;
  bool closes = c->rule != nullptr && c->rule->close != CLOSE_NONE;
  if (c->rule != nullptr && c->rule->delay_ms > 0) {
    c->state = ST_WAIT;
  } else {
    c->state = closes ? ST_CLOSE : ST_WRITE;
  }
}

// The handshake step: on to ST_READ once it completes.
bool step_handshake(sim_conn* c, conn_wait* wait) {
  int r = SSL_accept(c->ssl.get());
  if (r == 1) {
    transcript_line(
        c->board->no, c->no, "tls",
        std::string(SSL_get_version(c->ssl.get())) + " " + SSL_get_cipher_name(c->ssl.get()));
    c->state = ST_READ;
    return true;
  }
  int e = SSL_get_error(c->ssl.get(), r);
  if (must_wait(e, wait)) return false;
  close_conn(c, "handshake " + quoted_tls_reason(e), false);
  *wait = WAIT_CLOSED;
  return false;
}

// The read step: one record, then its reply is decided.
bool step_read(sim_conn* c, conn_wait* wait) {
  int r = SSL_read(c->ssl.get(), read_buf, sizeof read_buf);
  if (r > 0) {
    take_record(c, r);
    return true;
  }
  int e = SSL_get_error(c->ssl.get(), r);
  if (must_wait(e, wait)) return false;
  close_conn(c, read_failure(e), e == SSL_ERROR_ZERO_RETURN);
  *wait = WAIT_CLOSED;
  return false;
}

// The write step: each part goes out with one SSL_write, so in a record of its own.
bool step_write(sim_conn* c, conn_wait* wait) {
  if (c->next_part >= c->parts.size()) {
    c->state = ST_READ;
    return true;
  }
  const std::string& part = c->parts[c->next_part];
  int r = SSL_write(c->ssl.get(), part.data(), static_cast<int>(part.size()));
  if (r > 0) {
    transcript_line(c->board->no, c->no, "send", std::to_string(r) + " " + escape_bytes(part));
    c->next_part++;
    return true;
  }
  int e = SSL_get_error(c->ssl.get(), r);
  if (must_wait(e, wait)) return false;
  close_conn(c, read_failure(e), false);
  *wait = WAIT_CLOSED;
  return false;
}

// The answer of a board that speaks only SSL 3.0 to a client's hello: one
// record holding a ServerHello for version 3.0, a random of zeros, no session
// and the suite TLS_RSA_WITH_AES_128_CBC_SHA. A client of today offers no SSL
// 3.0 and gives up on it.
const unsigned char kSsl3ServerHello[] = {
    0x16, 0x03, 0x00, 0x00, 0x2a,  // record: handshake, SSL 3.0, 42 bytes
    0x02, 0x00, 0x00, 0x26,        // ServerHello, 38 bytes
    0x03, 0x00,                    // version SSL 3.0
    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // random
    0x00,                                                           // no session
    0x00, 0x2f,                                                     // the suite
    0x00,                                                           // no compression
};

// Reads what the client has sent, outside the TLS library: the byte count,
// 0 when it closed, -1 when it reset, or -2 when nothing has arrived yet.
ssize_t read_raw(sim_conn* c) {
  ssize_t n = recv(c->fd.get(), read_buf, sizeof read_buf, 0);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
}

// The handshake faults, once the client's hello is in: a reset (linger off,
// so that closing the socket sends one), or the SSL 3.0 answer.
bool step_hello(sim_conn* c, conn_wait* wait) {
  ssize_t n = read_raw(c);
  if (n == -2) {
    *wait = WAIT_READ;
    return false;
  }
  if (n <= 0 || settings.reset_in_handshake) {
    if (n > 0) {
      struct linger off = {1, 0};
      setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    close_conn(c, n > 0 ? "reset-in-handshake" : n == 0 ? "eof" : "reset", false);
    *wait = WAIT_CLOSED;
    return false;
  }
  // A fresh socket has room for a few dozen bytes.
  (void)send(c->fd.get(), kSsl3ServerHello, sizeof kSsl3ServerHello, MSG_NOSIGNAL);
  c->state = ST_DRAIN;
  return true;
}

// After the SSL 3.0 answer: the client's alert is read and dropped until the
// client closes, so that the answer is never cut short by a reset.
bool step_drain(sim_conn* c, conn_wait* wait) {
  ssize_t n = read_raw(c);
  if (n == -2) {
    *wait = WAIT_READ;
    return false;
  }
  if (n > 0) return true;
  close_conn(c, "ssl3-only", false);
  *wait = WAIT_CLOSED;
  return false;
}

}  // namespace

std::unique_ptr<sim_conn> open_conn(sim_board* board, SSL_CTX* ctx, owned_fd fd, long no,
                                    long serial) {
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<sim_conn>();
  c->board = board;
  c->no = no;
  c->serial = serial;
  c->fd = std::move(fd);
  c->ssl = new_board_ssl(*board, ctx);
  if (c->ssl == nullptr || SSL_set_fd(c->ssl.get(), c->fd.get()) != 1) {
    transcript_line(board->no, no, "close", "error " + quoted_tls_reason(SSL_ERROR_SSL));
    return nullptr;
  }
  SSL_set_accept_state(c->ssl.get());
  if (settings.reset_in_handshake || settings.ssl3_only) c->state = ST_HELLO;
  return c;
}

conn_wait drive_conn(sim_conn* c) {
  // A client that keeps the simulator busy gives way to the others after a while.
  int budget = 64;
  conn_wait wait = WAIT_TURN;
  while (budget-- > 0) {
    ERR_clear_error();
    errno = 0;
    bool more = false;
    switch (c->state) {
      case ST_HANDSHAKE:
        more = step_handshake(c, &wait);
        break;
      case ST_READ:
        more = step_read(c, &wait);
        break;
      case ST_WAIT:
        return WAIT_TIMER;
      case ST_CLOSE: {
        bool notify = c->rule->close == CLOSE_NOTIFY;
        close_conn(c, notify ? "rule" : "drop", notify);
        return WAIT_CLOSED;
      }
      case ST_WRITE:
        more = step_write(c, &wait);
        break;
      case ST_HELLO:
        more = step_hello(c, &wait);
        break;
      case ST_DRAIN:
        more = step_drain(c, &wait);
        break;
    }
    if (!more) return wait;
  }
  return WAIT_TURN;
}

void wake_conn(sim_conn* c) {
  if (c->state != ST_WAIT) return;
  c->state = c->rule->close != CLOSE_NONE ? ST_CLOSE : ST_WRITE;
}

void close_conn(sim_conn* c, const std::string& why, bool send_notify) {
  transcript_line(c->board->no, c->no, "close", why);
  if (send_notify) {
    ERR_clear_error();
    SSL_shutdown(c->ssl.get());
  }
  ERR_clear_error();
}
