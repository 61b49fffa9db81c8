// --check: the script scanned once as the tool scans it, and its ${NAME}
// places checked against the values of every board, with no board played.
#pragma once

// Whether the check is the run (--check) or comes before a play.
enum check_mode {
  CHECK_ONLY = 0,         // every problem, refused boards included, and the count
  CHECK_BEFORE_PLAY = 1,  // the script's and the values' problems; silent when none
};

// Checks the script and the values of every board of boards (the common
// values read, the refusals made), prints each problem on standard output,
// one a line, with its board and its place, and a count on standard error.
// Returns FLEET_ALL_OK when no problem was found, FLEET_NOT_ALL_OK otherwise.
// Before a play, refused boards are no problem and nothing is written when
// no problem is found.
int check_fleet(check_mode mode);
