// What a fleet run is to play, settled before any board is contacted: the
// boards that an earlier run ended already (--resume), and the check of the
// script and the values that every play starts with.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

// The boards that the JSON lines of an earlier run name, each with whether
// its last line says it is done (outcome ok, or skipped as done before).
using resume_table = std::unordered_map<std::string, bool>;

// Reads the JSON lines of text into done. Blank lines are ignored. False,
// with the line's number (from 1) in *bad_line, at the first line that is
// not a JSON object with a string "board" and a string "outcome".
bool parse_resume_text(std::string_view text, resume_table* done, int* bad_line);

// With --resume: reads its file and marks each board that it says is done
// as skipped. False, its one message written, when the file cannot be read
// or holds a bad line.
bool apply_resume();

// The check of --check, made before any board is played: the problems are
// printed as --check prints them. Returns FLEET_CONTINUE when there are
// none, else FLEET_NOT_ALL_OK.
int check_before_play();
