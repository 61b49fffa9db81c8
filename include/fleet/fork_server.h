// The fork engine's helpers: made ready once with what every board's run
// shares (the TLS library, its random generator, the pin file under strict
// trust but for a keyscan that records), each forks one child per board on
// the fleet's request, and each child plays its board with the tool's own
// run, as veltrax -s BOARD -f SCRIPT -l LOG would. The fleet and each helper
// talk over a socketpair of whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The helpers' life, in the process forked for the first: makes ready what
// the runs share, forks a helper for each further socket of fds, and each
// serves the requests that come on its socket until the fleet closes its end
// and every child of its own has ended (the first also waits for the others),
// then ends the process.
[[noreturn]] void serve_board_runs(const std::vector<int>& fds);

// How a board's child ends once its run is over: its streams flushed, then
// at once. The helper's copy of the fleet needs no destructor run, and
// running them would write to (and copy) pages the child shares with it.
[[noreturn]] void end_forked_run(int status);
