// Waiting for the board's socket with a deadline, woken by the signals that
// interrupt the run.
#include "board_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "clock.h"
#include "globals.h"

namespace {

// Empties the wake pipe of a byte that an earlier run's signal left in it.
void drain_wake_pipe() {
  char bytes[16];
  while (read(interrupt_wake_fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

long long deadline_after(long long bound_ms) {
  return bound_ms > 0 ? monotonic_ms() + bound_ms : 0;
}

wait_outcome wait_for_board(int fd, short events, long long deadline, bool watch_signal) {
  // The wake pipe closes the gap between the check of interrupt_signal and
  // the poll: a signal in between leaves the pipe readable.
  pollfd fds[2] = {{fd, events, 0}, {interrupt_wake_fd, POLLIN, 0}};
  nfds_t count = watch_signal && interrupt_wake_fd >= 0 ? 2 : 1;
  for (;;) {
    if (watch_signal && interrupt_signal != 0) return WAIT_INTERRUPTED;
    long long left = deadline - monotonic_ms();
    if (left <= 0) return WAIT_EXPIRED;
    int ready = poll(fds, count, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return WAIT_READY;
    if (ready <= 0) continue;
    if (count == 2 && fds[1].revents != 0) {
      if (interrupt_signal != 0) return WAIT_INTERRUPTED;
      drain_wake_pipe();
    }
    if (fds[0].revents != 0) return WAIT_READY;
  }
}

bool set_nonblocking(int fd, bool on) {
  int now = fcntl(fd, F_GETFL);
  if (now < 0) return false;
  int wanted = on ? (now | O_NONBLOCK) : (now & ~O_NONBLOCK);
  return wanted == now || fcntl(fd, F_SETFL, wanted) == 0;
}
