// The values of each board's ${NAME} places when the fleet hands them out
// itself (--values, --values-dir): read with the tool's own checks, and
// given to each child in its environment, never in a file or an argument.
#pragma once

#include <string>

#include "fleet.h"
#include "values.h"

// Whether the fleet reads the values itself: --values or --values-dir was
// given. Otherwise each child reads VELTRAX_VALUES as it finds it.
bool fleet_hands_out_values();

// Whether the check has values to check the places against: the fleet's
// own, or VELTRAX_VALUES in its environment.
bool check_has_values();

// Reads the values every board shares: VELTRAX_VALUES' sources, then the
// --values file over them; and makes sure that --values-dir is a directory.
// False with err set (one line, never a value) when any is refused.
bool read_common_values(std::string* err);

// The values of board b into out: the common ones, then, when DIR/BOARD
// exists, its values over them name by name. False with err set when the
// board's file is refused.
bool read_board_values(const fleet_board& b, values_table* out, std::string* err);

// Refuses, up front, each board whose own values file is refused, with the
// reason as its message; the values read are wiped.
void refuse_bad_board_values();

// Wipes and forgets the common values.
void clear_common_values();
