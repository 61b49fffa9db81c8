// veltrax-fleet: plays one script on many ORVID boards, one veltrax per board.
#include <csignal>

#include "fleet.h"
#include "signals.h"

int main(int argc, char** argv) {
  // First, before any disposition is changed: a signal ignored at start
  // stays ignored.
  note_start_signals();
  // A closed pipe on standard output must fail a write, not end the run
  // before the summary and the files are written.
  signal(SIGPIPE, SIG_IGN);
  return fleet_main(argc, argv);
}
