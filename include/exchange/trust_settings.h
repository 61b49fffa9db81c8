// The settings of the trust check, as the environment gives them.
#pragma once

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
};

// Reads VELTRAX_TRUST, VELTRAX_CA_FILE and VELTRAX_KNOWN_BOARDS (with
// XDG_CONFIG_HOME and HOME for the pin file's default place) into *settings.
// A path longer than the system allows counts as not given. On an unknown
// VELTRAX_TRUST returns false, with the one-line message, line feed included,
// in *err.
bool read_trust_settings(trust_settings* settings, std::string* err);
