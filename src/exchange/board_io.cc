// The calls that carry bytes to and from the board over the TLS connection,
// each within its time limit and abandoned when a signal interrupts the run.
#include "board_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "board_wait.h"
#include "clock.h"
#include "globals.h"

board_write_fn board_write = tls_write;
board_read_fn board_read = tls_read;
board_io_cause board_cause = {SSL_ERROR_NONE, 0, 0, false};

namespace {

// A blocking socket can still ask for a call to be repeated (a renegotiation,
// an interrupted system call); a few repeats are plenty.
constexpr int kRetries = 8;

// What a failed call of the TLS library asks for.
struct call_failure {
  short wait_for;  // POLLIN or POLLOUT: repeat the call once the socket is ready; 0: it is over
  int outcome;     // when over: BOARD_CLOSED or BOARD_FAILED
};

// Sorts the result of a failed call. A call to repeat waits for the socket;
// otherwise the result says whether the board closed the connection or the
// connection failed, board_cause says why, and the error queue is emptied so
// that nothing of this failure shows in a later report.
call_failure sort_failure(SSL* s, int result) {
  int sys_errno = errno;
  int err = SSL_get_error(s, result);
  board_cause = {err, ERR_peek_error(), sys_errno, SSL_is_init_finished(s) == 1};
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {POLLIN, 0};
    case SSL_ERROR_WANT_WRITE:
      return {POLLOUT, 0};
    case SSL_ERROR_SYSCALL: {
      if (sys_errno == EINTR) return {POLLIN, 0};
      int outcome = sys_errno == 0 ? BOARD_CLOSED : BOARD_FAILED;
      ERR_clear_error();
      return {0, outcome};
    }
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {0, BOARD_CLOSED};
    default:
      ERR_clear_error();
      return {0, BOARD_FAILED};
  }
}

// Whether a signal has interrupted the run and the call must give up.
bool stopped() {
  return interrupt_signal != 0 && !board_grace;
}

// The deadline of the call to the board under way, a time of monotonic_ms();
// 0 for none.
long long call_deadline = 0;

// How far the system's own limit on one read or write of the socket may end
// past the deadline before it is set again.
constexpr long long kLimitSlackMs = 10;

// The limits the socket's reads and writes carry now (SO_RCVTIMEO and
// SO_SNDTIMEO), in milliseconds; 0 while none is set.
long long socket_limit_ms[2] = {0, 0};

// Called by the TLS library before and after each read and write of the
// board's socket (the handshake's included). Before one, the socket's own
// limit is made to end at the call's deadline, so that the read or write
// blocks no longer than the deadline allows; a deadline that has passed
// leaves it a millisecond. The limit is set only when it is more than
// kLimitSlackMs away from the deadline: a board that answers within that
// costs no system call at all.
long bound_socket_call(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t*) {
  int which = oper == BIO_CB_READ ? 0 : oper == BIO_CB_WRITE ? 1 : -1;
  if (which < 0 || call_deadline == 0) return ret;
  long long left = call_deadline - monotonic_ms();
  if (left < 1) left = 1;
  long long now = socket_limit_ms[which];
  if (now != 0 && now <= left + kLimitSlackMs && now + kLimitSlackMs >= left) return ret;
  timeval limit = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
  int option = which == 0 ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (setsockopt(static_cast<int>(BIO_get_fd(b, nullptr)), SOL_SOCKET, option, &limit,
                 sizeof limit) == 0) {
    socket_limit_ms[which] = left;
  }
  return ret;
}

enum call_kind { CALL_WRITE, CALL_READ, CALL_HANDSHAKE };

int tls_call(call_kind kind, SSL* s, void* data, int len) {
  if (stopped()) return BOARD_INTERRUPTED;
  // Without a bound the socket blocks and the calls wait for the board: no
  // system call is added to those of the TLS library. With one, the socket
  // still blocks, each of its reads and writes within the deadline
  // (bound_socket_call).
  long long bound = board_grace ? kInterruptGraceMs : reply_timeout_ms;
  call_deadline = deadline_after(bound);
  // Under the grace the socket is non-blocking, and the call waits for it
  // within the grace; the signal handler made it so, but the grace does not
  // rely on that.
  int fd = board_grace ? SSL_get_fd(s) : -1;
  if (board_grace) set_nonblocking(fd, true);
  for (int repeats = 0;;) {
    // Each call starts with an empty error queue, so that what it leaves
    // there is its own cause; the queue is nearly always empty already, and
    // looking costs less than emptying it.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    int n = kind == CALL_WRITE  ? SSL_write(s, data, len)
            : kind == CALL_READ ? SSL_read(s, data, len)
                                : SSL_do_handshake(s);
    if (n > 0) return n;
    call_failure f = sort_failure(s, n);
    if (f.wait_for == 0) return f.outcome;
    if (stopped()) return BOARD_INTERRUPTED;
    if (call_deadline == 0) {
      if (++repeats >= kRetries) return BOARD_FAILED;
      continue;
    }
    if (monotonic_ms() >= call_deadline) return BOARD_TIMED_OUT;
    // A socket limit that ended before the deadline: the call goes on.
    if (board_grace && wait_for_board(fd, f.wait_for, call_deadline, false) == WAIT_EXPIRED) {
      return BOARD_TIMED_OUT;
    }
  }
}

}  // namespace

int tls_write(SSL* s, const void* data, int len) {
  return tls_call(CALL_WRITE, s, const_cast<void*>(data), len);
}

int tls_read(SSL* s, void* data, int len) {
  return tls_call(CALL_READ, s, data, len);
}

int tls_handshake(SSL* s) {
  return tls_call(CALL_HANDSHAKE, s, nullptr, 0);
}

void bound_board_calls(SSL* s) {
  socket_limit_ms[0] = 0;
  socket_limit_ms[1] = 0;
  BIO_set_callback_ex(SSL_get_rbio(s), bound_socket_call);
  if (SSL_get_wbio(s) != SSL_get_rbio(s)) BIO_set_callback_ex(SSL_get_wbio(s), bound_socket_call);
}
