// veltrax-fleet's command line, in GNU style, and the time-outs it takes from
// the environment.
#pragma once

// The --help text.
extern const char fleet_usage_text[];

// Reads the options and operands into the fleet's settings, then settles the
// time-outs (an option, else the environment's variable, else the default).
// Returns FLEET_CONTINUE, or the exit status: 0 after --help or --version,
// 2 after a bad command line or time-out variable, whose message it has
// written on standard error.
int fleet_args(int argc, char** argv);
