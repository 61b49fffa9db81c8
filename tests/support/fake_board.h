// A board that lives in the test process: it records every text written to it
// and answers each read from a table, in place of the TLS connection.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

struct FakeBoard {
  // What the reads return, in order; a reply longer than a read asks for
  // stays for the next read, as the rest of a record does. When the table is
  // used up, reads fail as if the board had closed the connection.
  std::vector<std::string> replies;
  // Every text the tool tried to write, in order, failed writes included.
  std::vector<std::string> written;
  // Index of the first write that fails (and every write after it); -1: none.
  int fail_writes_from = -1;
  // What the writes return, by index: a failure of board_io.h (BOARD_TIMED_OUT,
  // say), or any number above 0 for a write that takes every byte. Writes past
  // its end go by fail_writes_from.
  std::vector<int> write_results;
  // What reads return once the replies are used up: BOARD_CLOSED, or another
  // failure of board_io.h. BOARD_INTERRUPTED, from a read or a write, comes
  // with interrupt_signal set, as the signal handler sets it.
  int read_end = 0;
  // Whether board_grace was set at each write, in order.
  std::vector<bool> grace;
  // The system's error a failed write leaves in board_failure: the board
  // had closed the connection.
  int write_errno = EPIPE;
  // Bytes of the current reply not read yet.
  std::string pending;
  size_t next_reply = 0;
};

// The board of the running test; board_write and board_read talk to it.
void install_fake_board(FakeBoard* board);
// Puts the TLS calls back behind the two seams.
void remove_fake_board();

// A reply with the given status digits, in the board's form.
std::string status_reply(const char* digits);
