// The signals that end a run cleanly, and the end of a process by its signal.
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "globals.h"

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Makes fd non-blocking from the signal handler: only calls that are safe there.
void unblock(int fd) {
  if (fd < 0) return;
  int now = fcntl(fd, F_GETFL);
  if (now >= 0) fcntl(fd, F_SETFL, now | O_NONBLOCK);
}

void restore_default(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

void on_interrupt(int sig) {
  int saved_errno = errno;
  if (interrupt_signal != 0) {
    // The second signal: the process ends by it as soon as the handler
    // returns and the signal is no longer blocked.
    restore_default(sig);
    raise(sig);
    errno = saved_errno;
    return;
  }
  interrupt_signal = sig;
  unblock(board_socket_fd);
  unblock(script_fd);
  if (interrupt_wake_write_fd >= 0) {
    char wake = 1;
    ssize_t ignored = write(interrupt_wake_write_fd, &wake, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

void catch_interrupts() {
  if (interrupt_wake_fd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      interrupt_wake_fd = fds[0];
      interrupt_wake_write_fd = fds[1];
    }
  }
  struct sigaction on = {};
  on.sa_handler = on_interrupt;
  // No SA_RESTART: a blocking call that the signal interrupts returns. The
  // other two signals wait while the handler runs.
  on.sa_flags = 0;
  sigemptyset(&on.sa_mask);
  for (int sig : kInterruptSignals) sigaddset(&on.sa_mask, sig);
  for (int sig : kInterruptSignals) {
    struct sigaction was = {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &on, nullptr);
  }
}

void end_by_signal(int sig) {
  fflush(stdout);
  fflush(stderr);
  restore_default(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // A signal whose default action does not end the process: end it all the same.
  _exit(128 + sig);
}
