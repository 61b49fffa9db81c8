// The fork engine's helper process: made ready once with what every board's
// run shares (the TLS library, its random generator, the pin file under
// strict trust), it forks one child per board on the fleet's request, and
// each child plays its board with the tool's own run, as veltrax -s BOARD -f
// SCRIPT -l LOG would. The fleet and the helper talk over a socketpair of
// whole messages.
#pragma once

#include <cstddef>
#include <cstdint>

// What the fleet asks of the helper.
enum fork_request_kind : int32_t {
  FORK_PLAY = 1,    // start a child for a board
  FORK_SIGNAL = 2,  // pass a signal on to a child that has not ended
};

// A request's head. FORK_PLAY is followed by argc + envc texts, each ended
// by a NUL: the run's command line, then the board's own environment
// variables (those that follow the environment every child shares).
struct fork_request {
  int32_t kind = 0;
  int32_t signal = 0;  // FORK_SIGNAL: the signal
  int64_t run = -1;    // the run's id, chosen by the fleet
  uint32_t argc = 0;
  uint32_t envc = 0;
};

// What the helper tells: a child has ended, with waitpid's status (a child
// that could not be forked ends with status 127, as a veltrax that cannot be
// run does).
struct fork_end {
  int64_t run = -1;
  int32_t wait_status = 0;
  int32_t unused = 0;
};

// The largest request: a board's values travel in it.
constexpr size_t kForkRequestMax = 1 << 20;

// The helper's life, in the process forked for it: serves the requests that
// come on fd until the fleet closes its end and every child has ended, then
// ends the process.
[[noreturn]] void serve_board_runs(int fd);
