// The calls that carry bytes to and from the board over the TLS connection.
#include "board_io.h"

#include <openssl/err.h>

#include <cerrno>

board_write_fn board_write = tls_write;
board_read_fn board_read = tls_read;

namespace {

// A blocking socket can still ask for a call to be repeated (a renegotiation,
// an interrupted system call); a few repeats are plenty.
constexpr int kRetries = 8;

// Sorts the result of a failed call: true when it is to be repeated. Otherwise
// the result says whether the board closed the connection (0) or the
// connection failed (-1); the error queue is emptied so that nothing of this
// failure shows in a later report.
bool should_retry(SSL* s, int result, int* outcome) {
  int err = SSL_get_error(s, result);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return true;
    case SSL_ERROR_SYSCALL:
      if (errno == EINTR) return true;
      *outcome = errno == 0 ? 0 : -1;
      break;
    case SSL_ERROR_ZERO_RETURN:
      *outcome = 0;
      break;
    default:
      *outcome = -1;
      break;
  }
  ERR_clear_error();
  return false;
}

}  // namespace

int tls_write(SSL* s, const void* data, int len) {
  int outcome = -1;
  for (int i = 0; i < kRetries; i++) {
    errno = 0;
    int n = SSL_write(s, data, len);
    if (n > 0) return n;
    if (!should_retry(s, n, &outcome)) break;
  }
  return outcome;
}

int tls_read(SSL* s, void* data, int len) {
  int outcome = -1;
  for (int i = 0; i < kRetries; i++) {
    errno = 0;
    int n = SSL_read(s, data, len);
    if (n > 0) return n;
    if (!should_retry(s, n, &outcome)) break;
  }
  return outcome;
}
