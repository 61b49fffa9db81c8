// Trust in the board's certificate. A key recorded for the board in the pin
// file binds it; a board with none recorded is accepted when a certification
// authority vouches for it, or, in tofu mode, on first use, and its key is
// recorded either way once the handshake has proved that the board holds it.
// The check runs inside the TLS handshake, so a refused board receives
// nothing of the declaration or the script. Its log lines go to the log.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "certificate_facts.h"
#include "key_strength.h"
#include "trust_settings.h"

// Reads the settings (trust_settings.h) for the checks to come. On a bad
// setting returns false with the one-line message, line feed included, in
// *err; the caller prints it on standard error and ends with status 255
// before it opens anything. Call it once, before trust_attach.
bool trust_read_settings(std::string* err);

// Installs the check of board on ctx, and on s when s is not null (a
// connection made before the call keeps the verify mode it was made with):
// the check of the certificate, the recording of its key once the handshake
// has completed, the protocol floor, and no renegotiation, so that the board
// cannot present another key later in the session. The host part of board
// (before any ':' or '/') is matched against the certificate; the board as the
// connection reaches it (board_pin_key) is its name in the pin file.
void trust_attach(SSL_CTX* ctx, SSL* s, const char* board);

// Whether the check refused the board in the last handshake, or cut the
// connection after it because its key could not be recorded; the failed
// first write is then error ERR_UNTRUSTED_BOARD.
bool trust_rejected();

// Writes the one detail line of the last refusal to the log: the pin the board
// presented and why it was refused.
void trust_report_rejection();

// How the last handshake's check judged the board's certificate.
enum trust_verdict {
  VERDICT_NONE = 0,       // no certificate was checked, or no first use was recorded
  VERDICT_AUTHORITY = 1,  // an authority vouched for it
  VERDICT_PIN = 2,        // its key matched the recorded pin
  VERDICT_FIRST_USE = 3,  // accepted on first use and its key recorded, no authority vouching
  VERDICT_UNCHECKED = 4,  // not checked: VELTRAX_TRUST is none
  VERDICT_REFUSED = 5,    // refused
};
trust_verdict trust_last_verdict();

// The pin of the key the board presented in the last handshake; empty when
// the handshake did not get that far or the certificate holds no usable key.
const std::string& trust_presented_pin();

// A keyscan's probe: the check gathers what a keyscan reports instead of
// deciding trust. It still refuses what a run refuses for the key's own sake
// (no usable key, a key under the floors) and for the files' (a pin file that
// cannot be read or is unsafe, a malformed line of the board, an authority
// file with no certificate when nothing is recorded), but a key that differs
// from the recorded pin, or that is recorded nowhere, is a fact to report,
// whatever VELTRAX_TRUST says. With record, the key of a board recorded
// nowhere is recorded once the handshake is done, as tofu records it (the same
// locking and file modes; a pin recorded meanwhile is never replaced).
// Call it before trust_attach; trust_reset ends it.
void trust_probe(bool record);

// How the presented key compares with the pin file.
enum recorded_state {
  RECORDED_UNKNOWN = 0,  // not compared: the check did not get that far
  RECORDED_MATCH = 1,    // the board's line holds the presented pin
  RECORDED_NEW = 2,      // no pin recorded for the board
  RECORDED_CHANGED = 3,  // a recorded pin that differs
};

// What the probe's check found, kept for the result.
struct probe_facts {
  bool seen = false;  // a certificate was presented and read
  certificate_facts certificate;
  key_size key;           // the floors' judgement of the key
  bool verified = false;  // an authority vouches for it and its name
  recorded_state recorded = RECORDED_UNKNOWN;
  std::string recorded_pin;  // RECORDED_CHANGED: the pin recorded
  bool records = false;      // the probe records new keys
  bool added = false;        // its pin was recorded by this probe
};
const probe_facts& trust_probe_facts();

// Puts the module back as at program start (reset_run_state calls it too).
void trust_reset();

// The mode and the pin file that trust_read_settings chose; the pin file is
// empty when neither VELTRAX_KNOWN_BOARDS, XDG_CONFIG_HOME nor HOME names one.
trust_mode trust_current_mode();
const char* trust_pin_file();

// How many times the certification authorities were consulted since the last
// trust_reset (for tests and benchmarks).
int trust_authority_checks();
