// How one board is played: the one interface "start this board, tell me when
// it ends". The event loop asks the engine to start a board's run, waits on
// the engine's descriptor (or SIGCHLD) and takes the runs that ended; it does
// not know how a run is made. The exec engine starts veltrax for each board
// (children.h).
#pragma once

#include <string>
#include <vector>

#include "values.h"

// A run that has ended: the id engine_start returned, and how its process
// ended, as waitpid reports it.
struct run_end {
  long run = -1;
  int wait_status = 0;
};

// Makes ready what every board's run shares; false with the reason in *err.
bool engine_prepare(std::string* err);

// Starts the run that plays board index, its per-run result asked for at
// result_path, with values (null: none of the fleet's) handed to it. Returns
// the run's id (>= 0), or -1 with the error number in *error.
long engine_start(int index, const std::string& result_path, const values_table* values,
                  int* error);

// The descriptor that becomes readable when a run ends, for the loop to wait
// on; -1 when the ends are told by SIGCHLD alone.
int engine_descriptor();

// Appends to *ends every run that has ended since the last call, without
// waiting.
void engine_take_ends(std::vector<run_end>* ends);

// Passes sig on to a run that has not ended yet.
void engine_signal(long run, int sig);

// Releases what engine_prepare made; every run has ended by then.
void engine_release();
