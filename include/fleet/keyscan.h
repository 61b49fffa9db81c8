// veltrax-fleet --keyscan: every board probed by its own veltrax run
// (VELTRAX_KEYSCAN), its key printed as a line of the pin file, and a summary
// of the keys, certificates and TLS versions that need the operator's eye.
#pragma once

#include <string>

#include "outcome.h"

struct fleet_board;

// How a board's key compares with the pin file, as its probe found.
enum scanned_state {
  SCANNED_UNKNOWN = 0,  // the probe did not get that far
  SCANNED_MATCH = 1,
  SCANNED_NEW = 2,
  SCANNED_CHANGED = 3,
};

// What the fleet keeps of one board's probe, read from its result.
struct scanned_key {
  std::string pin;          // the key's pin; empty when none was presented
  std::string tls_version;  // "TLSv1.3"; empty without a session
  std::string key_type;     // "RSA", "EC", ...; empty without a certificate
  long long key_bits = 0;
  bool has_certificate = false;
  std::string not_after;  // the certificate's last second of validity
  long long days_left = 0;
  bool verified = false;  // an authority vouches for it
  scanned_state state = SCANNED_UNKNOWN;
  std::string recorded_pin;  // SCANNED_CHANGED: the pin recorded for the board
  bool added = false;        // its key was recorded by the probe (--record)
};

// Reads the facts of a probe's result line; a line that is no probe's reads
// as a board the probe did not reach.
scanned_key read_scanned_key(const result_line& line);

// The line that pins the board, "BOARD sha256//...\n", the board written as
// the pin file keys it; empty when the board was not reached, its key
// changed, or its name cannot be the first field of a pin line.
std::string pin_line_of(const fleet_board& b, const scanned_key& k);

// Takes the end of board index: keeps its facts, and prints its pin line on
// standard output unless --record is given.
void keyscan_board_done(int index, const result_line& line);

// The JSON line of a board that no probe's result describes.
result_line keyscan_made_line(const fleet_board& b);

// Reads the trust settings once, as every probe will, so that a bad one stops
// the fleet before any board is probed; with --record, a pin file must be
// known. False with the message in *err.
bool keyscan_prepare(std::string* err);

// The summary on standard error: the boards reached and not reached by
// reason, then the changed keys, the boards not reached, the certificates
// that have expired or expire within 30 days, the small keys, the boards of
// TLS 1.0 or 1.1 only, and with --record how many keys were recorded.
std::string keyscan_summary(long long elapsed_ms);

// 0 when every board was reached and no key changed, else 3.
int keyscan_status();
