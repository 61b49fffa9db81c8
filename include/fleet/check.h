// --check: the script scanned once as the tool scans it, and its ${NAME}
// places checked against the values of every board, with no board played.
#pragma once

// Checks the script and the values of every board of boards (the common
// values read, the refusals made), prints each problem on standard output,
// one a line, with its board and its place, and a count on standard error.
// Returns FLEET_ALL_OK when no problem was found, FLEET_NOT_ALL_OK otherwise.
int check_fleet();
