// The fork engine, as the fleet sees it: a helper process (fork_server.h)
// forks each board's run from what it made ready once; the fleet asks it for
// a board's run and hears from it when the run ends.
#pragma once

#include <string>
#include <vector>

#include "engine.h"

// Starts the helper; false with the reason in *err.
bool fork_engine_prepare(std::string* err);

// The engine interface's calls, for the fork engine (engine.h).
long fork_engine_start(int index, const std::string& result_path, const values_table* values,
                       int* error);
int fork_engine_descriptor();
void fork_engine_take_ends(std::vector<run_end>* ends);
void fork_engine_signal(long run, int sig);

// Closes the fleet's end and waits for the helper to end.
void fork_engine_release();
