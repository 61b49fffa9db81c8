// The BOARDS list: one board a line, or many through ranges, blank lines and
// comments ignored, the names that cannot be played refused up front and the
// later lines of a board listed before skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A line may expand to at most this many boards.
constexpr unsigned long long kMaxBoardsPerLine = 100000;

// Why name cannot be played, as the refusal says it; null when it can. A
// board's name also names its log in the log directory.
const char* board_name_problem(std::string_view name);

// The names a BOARDS line stands for, its ranges expanded in order into
// *names: a bracket that holds only digits, commas and dashes is a range
// ("bmc[001-003]", "rack[1,3,5-7]"), the last range of a line varying
// fastest; any other bracket ("[2001:db8::5]") is part of the name. False,
// with why in *why, for a malformed or descending range, or a line that
// expands to more than kMaxBoardsPerLine boards.
bool expand_board_line(std::string_view line, std::vector<std::string>* names, std::string* why);

// Appends the boards of a BOARDS text to boards, in order. A line holds one
// name or ranges of names, blanks around it trimmed (a trailing CR too); a '#'
// at the start of a line or after a blank begins a comment. A name that
// cannot be played, and a line whose ranges cannot be read, are kept with
// the outcome "refused" and why. A board that the pin file knows under the
// same key as one listed before goes to duplicates instead.
void parse_boards(std::string_view text);

// Reads BOARDS from path, standard input for "-", and parses it; false with
// the system's reason in *err when it cannot be read.
bool read_boards_file(const char* path, std::string* err);

// How messages name the BOARDS file: its path, or "standard input".
const char* boards_file_label();
