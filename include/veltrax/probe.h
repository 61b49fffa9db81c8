// A keyscan's probe: with VELTRAX_KEYSCAN set, a run connects and completes
// the handshake as it would to play a script, with the same protocol
// versions, key floors and trust settings, then ends the session with a close
// notify, having sent no byte of the exchange. Its result (VELTRAX_RESULT)
// holds the board's key, certificate and TLS session and how the key compares
// with the pin file, instead of a script's story. veltrax-fleet --keyscan
// starts one for every board.
#pragma once

// What VELTRAX_KEYSCAN asks for.
enum probe_kind {
  PROBE_OFF = 0,     // unset or empty: a run plays its script
  PROBE_SCAN = 1,    // "1": probe, and only read the pin file
  PROBE_RECORD = 2,  // "record": probe, and record the key of a board recorded nowhere
  PROBE_BAD = 3,     // any other value
};

// Reads VELTRAX_KEYSCAN. A bad value is reported on standard error and noted
// in the result; the run then ends with status 255 before it opens anything.
probe_kind read_probe_setting();

// Readies the probe after the trust settings are read: the trust check
// gathers facts (trust_probe) and the result becomes a keyscan's.
void start_probe(probe_kind kind);

// The probe on the connection made: the handshake alone. A handshake that
// fails, or a board that the check refuses, is reported as a run reports a
// failed declaration (error 13, 14 or 16); an interrupted one is left to the
// run's end.
void probe_handshake();
