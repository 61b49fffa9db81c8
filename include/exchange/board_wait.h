// Waiting for the board's socket with a deadline, woken by a signal that
// interrupts the run: the wait of a connect within VELTRAX_CONNECT_TIMEOUT,
// and of the terminator command's write under the grace.
#pragma once

// How a wait ended.
enum wait_outcome {
  WAIT_READY,        // the socket is ready (or has failed: the call that follows says so)
  WAIT_EXPIRED,      // the deadline passed first
  WAIT_INTERRUPTED,  // a signal came first (only when the wait watches for one)
};

// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline, a
// time of monotonic_ms(), has passed. With watch_signal set, a signal that
// interrupts the run (interrupt_signal) ends the wait too, whether it came
// before the wait or during it.
wait_outcome wait_for_board(int fd, short events, long long deadline, bool watch_signal);

// The deadline of a call that starts now and may take bound_ms; 0 (no
// deadline) for a bound of 0.
long long deadline_after(long long bound_ms);

// Makes fd non-blocking, or blocking again; false when the system refuses.
bool set_nonblocking(int fd, bool on);
