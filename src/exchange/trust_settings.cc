// The trust check's settings from the environment.
#include "trust_settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A path as the settings keep it: empty when it is longer than a path can be,
// so that such a setting reads as no setting at all.
std::string path_setting(std::string path) {
  if (path.size() >= PATH_MAX) path.clear();
  return path;
}

// The pin file: VELTRAX_KNOWN_BOARDS, else the known_boards file of the
// user's configuration directory; empty when neither is known.
std::string pin_file_place() {
  const char* known = getenv("VELTRAX_KNOWN_BOARDS");
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (known != nullptr && known[0] != '\0') return path_setting(known);
  // A relative XDG_CONFIG_HOME is no place at all.
  if (xdg != nullptr && xdg[0] == '/')
    return path_setting(std::string(xdg) + "/veltrax/known_boards");
  if (home != nullptr && home[0] != '\0') {
    return path_setting(std::string(home) + "/.config/veltrax/known_boards");
  }
  return "";
}

}  // namespace

bool read_trust_settings(trust_settings* settings, std::string* err) {
  const char* value = getenv("VELTRAX_TRUST");
  if (value == nullptr || strcmp(value, "tofu") == 0) {
    settings->mode = TRUST_TOFU;
  } else if (strcmp(value, "strict") == 0) {
    settings->mode = TRUST_STRICT;
  } else if (strcmp(value, "none") == 0) {
    settings->mode = TRUST_NONE;
  } else {
    *err = std::string("VELTRAX_TRUST has an unknown value '") + value +
           "' (use tofu, strict or none)\n";
    return false;
  }
  const char* ca = getenv("VELTRAX_CA_FILE");
  settings->ca_file = path_setting(ca != nullptr ? ca : "");
  settings->pin_file = pin_file_place();
  return true;
}
