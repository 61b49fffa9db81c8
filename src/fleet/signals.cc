// The fleet's signal dispositions: noted at start, kept for the loop and
// handed down to each child.
#include "signals.h"

#include <cstring>

#include "fleet.h"

void note_start_signals() {
  sigemptyset(&signals_ignored_at_start);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    struct sigaction was;
    memset(&was, 0, sizeof was);
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
      sigaddset(&signals_ignored_at_start, sig);
    }
  }
  // An ignored SIGCHLD makes the kernel reap the children, and the fleet
  // would never learn how they ended.
  if (sigismember(&signals_ignored_at_start, SIGCHLD) == 1) signal(SIGCHLD, SIG_DFL);
}

void watched_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGCHLD);
  // A blocked signal is kept for the signalfd even when its action is to
  // ignore it: one ignored at start must not be blocked, or it would
  // interrupt the run all the same.
  for (int sig : kInterruptingSignals) {
    if (sigismember(&signals_ignored_at_start, sig) != 1) sigaddset(set, sig);
  }
}

void start_child_signals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) {
    bool keep_ignored = sig != SIGCHLD && sigismember(&signals_ignored_at_start, sig) == 1;
    action.sa_handler = keep_ignored ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
