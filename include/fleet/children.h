// The children of a fleet run: one veltrax per board, started with the
// board's command line and environment, its console on /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "values.h"

// The veltrax to run: the one beside the program at self (the path of the
// running executable), else the first executable veltrax on search_path (a
// PATH value); empty when there is none.
std::string find_tool(const std::string& self, const char* search_path);

// Makes ready what every child shares: /dev/null for its standard streams,
// its signal state, and the environment it inherits with the fleet's
// time-outs in it. False with the system's reason in *err.
bool children_prepare(std::string* err);

// Starts the child that plays board index, its per-run result asked for at
// result_path, with values (null: none of the fleet's) in its environment as
// VELTRAX_VALUE_NAME variables. Returns its process id, or -1 with the error
// number in *error.
pid_t start_child(int index, const std::string& result_path, const values_table* values,
                  int* error);

// Releases what children_prepare made.
void children_release();

// The environment every child shares, made by children_prepare.
std::vector<std::string>& shared_child_environment();

// The variables of one board's child that follow the shared ones, into
// *entries: VELTRAX_RESULT=result_path, then values (null: none of the
// fleet's) as VELTRAX_VALUE_NAME variables.
void board_environment(const std::string& result_path, const values_table* values,
                       std::vector<std::string>* entries);

// Overwrites the bytes of a board's variables, once its child has its copy.
void wipe_board_environment(std::vector<std::string>* entries);

// The log of board index: LOGDIR/BOARD.
std::string board_log_path(int index);

// The command line that plays board index, the same under both engines:
// veltrax -s BOARD -f SCRIPT -l LOGDIR/BOARD, or without -f SCRIPT for a
// keyscan's probe.
std::vector<std::string> board_command_line(int index);

// In a new child, before it plays its board: its console is /dev/null (no
// child's output reaches the console: the board's story is in its log), it
// leads a process group of its own (a Ctrl-C on the terminal reaches only the
// fleet, which passes it on to each child once), and it starts with the
// signals that the fleet blocks unblocked, as the fleet was started with them
// (start_child_signals).
void become_child();

// The /dev/null that children_prepare opened for the children's streams.
int child_console();

// become_child, then runs tool_path with argv and envp in place of the
// child; ends the child with status 127 when it cannot be run.
[[noreturn]] void become_tool(const char* const* argv, char* const* envp);
