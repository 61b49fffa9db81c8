// The per-run result: with VELTRAX_RESULT=PATH, every run that got past its
// command line ends by writing one JSON object to PATH (to a temporary file
// beside it, then renamed, so that a reader never sees half of it). It says
// what became of the run in a form a program reads: the board, the exit
// status, the outcome, the first error, the board's own words (the STATUS and
// MESSAGE of the reply that refused a command) and where it happened, the commands
// completed and those written (sent), the time taken, the TLS session, the board's
// key and how it was trusted, and the log.
#pragma once

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <string>

#include "outcomes.h"

// Reads VELTRAX_RESULT (unset or empty: no result is written) and starts the
// run's clock. Called once the command line has been read: a run that ends
// before has no result.
void result_start();

// A run that ends before it plays: the outcome and the line that reported why
// (a trailing line feed is dropped). The first such note of a run stands.
void result_note_unplayed(outcome o, const char* message);

// An error that error_state reports; the first of the run stands.
void result_note_error(int code);

// Where the run stopped: a place in the script, or the command refused there.
void result_note_place(int line, int column);
void result_note_command(int line, const char* command);

// The TLS session of s, when its handshake completed: taken before the
// teardown releases it.
void result_note_session(SSL* s);

// The run is a keyscan's probe: its result holds, after the board, status,
// outcome, error and seconds, the board's pin, its TLS session (version,
// cipher), its key (type, bits), its certificate (subject, issuer, not
// before, not after, days left, self-signed), whether an authority vouches
// for it (verified) and how its key compares with the pin file (recorded:
// state match, new or changed, and the pin recorded; added, when the probe
// records new keys); each null when the probe did not get that far.
void result_note_probe();

// The result of a run that ends with status (128 plus the signal's number for
// a run that ends by its signal).
nlohmann::ordered_json result_object(int status);

// Writes the result to VELTRAX_RESULT's path, once per run; nothing when no
// result was asked for or the run ends before result_start. A path that
// cannot be written is reported on standard error, naming it; nothing else
// changes.
void result_write(int status);
