// How the fleet reads what became of one board: the result its child wrote,
// else how the child ended.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "outcomes.h"

struct fleet_board;

// The JSON line of one board: ordered as the tool writes its result.
using result_line = nlohmann::ordered_json;

// Reads what one child left: the result it wrote at result_path (its outcome,
// message and time go into *b, the object itself into *line), or, when it left
// none that can be read, its wait status alone (the line is then made here).
// millis is how long the child ran.
void take_child_end(fleet_board* b, const char* result_path, int wait_status, long long millis,
                    result_line* line);

// A signal's name as the shell spells it ("SIGTERM").
std::string signal_name(int sig);

// The line of a board that no child's result describes: refused, not run, or
// read from its wait status alone.
result_line fleet_made_line(const fleet_board& b);
