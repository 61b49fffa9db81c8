// The BOARDS list: one board a line, blank lines and comments ignored, and the
// names that cannot be played refused up front.
#pragma once

#include <string>
#include <string_view>

// Why name cannot be played, as the refusal says it; null when it can. A
// board's name also names its log in the log directory.
const char* board_name_problem(std::string_view name);

// Appends the boards of a BOARDS text to boards, in order. A line holds one
// name, blanks around it trimmed (a trailing CR too); a '#' at the start of a
// line or after a blank begins a comment. A name that cannot be played, and
// the later line of a duplicate, are kept with the outcome "refused" and why.
void parse_boards(std::string_view text);

// Reads BOARDS from path, standard input for "-", and parses it; false with
// the system's reason in *err when it cannot be read.
bool read_boards_file(const char* path, std::string* err);

// How messages name the BOARDS file: its path, or "standard input".
const char* boards_file_label();
