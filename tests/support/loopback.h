// Loopback ports and listeners for the tests.
#pragma once

#include <string>
#include <vector>

// A port of 127.0.0.1 on which nothing listens: bound to a free port and held,
// never listening, for the rest of the test process, so that a connect to it
// is refused and nothing else can take it.
int closed_loopback_port();

// A listening socket of 127.0.0.1 on a free port that accepts only when the
// test says so: the system completes a client's TCP connect to it, and nothing
// answers what the client sends. Closed, with every socket it holds, at its end.
class SilentListener {
 public:
  SilentListener() = default;
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Listens with the given backlog; false with *err.
  bool open(int backlog, std::string* err);
  int port() const { return port_; }
  // Takes the next connection a client made, waiting up to timeout_ms; -1
  // when none came. The listener closes it at its end.
  int accept_within(int timeout_ms);
  // Makes connects of its own until the backlog is full, so that a further
  // connect stays unanswered (the system drops its SYN); false with *err.
  bool fill_backlog(std::string* err);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // connections taken and connects made, closed at the end
};

// Reads from fd until the client closes it or timeout_ms has passed: every
// byte it sent.
std::string read_until_closed(int fd, int timeout_ms);
