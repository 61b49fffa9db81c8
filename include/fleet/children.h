// The children of a fleet run: one veltrax per board, started with the
// board's command line and environment, its console on /dev/null.
#pragma once

#include <sys/types.h>

#include <string>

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
