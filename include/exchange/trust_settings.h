// The settings of the trust check and of the protocol floor, as the
// environment gives them.
#pragma once

#include <openssl/ssl.h>

#include <string>

// What VELTRAX_TRUST asks for.
enum trust_mode {
  TRUST_TOFU = 0,    // record the key of a board met for the first time (the default)
  TRUST_STRICT = 1,  // accept only boards vouched for or recorded beforehand
  TRUST_NONE = 2,    // accept any certificate, with a warning in the log
};

struct trust_settings {
  trust_mode mode = TRUST_TOFU;
  // VELTRAX_CA_FILE; empty for the system's hashed certificate directory.
  std::string ca_file;
  // The pin file; empty when no place for it is known.
  std::string pin_file;
  // The oldest protocol version offered (VELTRAX_TLS_MIN), as the toolkit
  // numbers versions: TLS 1.0 unless the fleet has no older boards.
  int protocol_floor = TLS1_VERSION;
};

// Reads VELTRAX_TRUST, VELTRAX_TLS_MIN, VELTRAX_CA_FILE and
// VELTRAX_KNOWN_BOARDS (with XDG_CONFIG_HOME and HOME for the pin file's
// default place) into *settings. A pin file path longer than the system allows
// counts as not given. Returns false, with the one-line message, line feed
// included, in *err, on an unknown VELTRAX_TRUST or VELTRAX_TLS_MIN and on a
// VELTRAX_CA_FILE that cannot be opened for reading (only opened: its
// certificates are read when an authority is asked).
bool read_trust_settings(trust_settings* settings, std::string* err);
