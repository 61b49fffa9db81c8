// The trust check's settings from the environment.
#include "trust_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool read_mode(trust_settings* settings, std::string* err) {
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
  return true;
}

// The protocol versions VELTRAX_TLS_MIN may name, exactly as written.
struct protocol_name {
  const char* text;
  int version;
};
const protocol_name kProtocols[] = {
    {"1.0", TLS1_VERSION},
    {"1.1", TLS1_1_VERSION},
    {"1.2", TLS1_2_VERSION},
    {"1.3", TLS1_3_VERSION},
};

bool read_protocol_floor(trust_settings* settings, std::string* err) {
  const char* value = getenv("VELTRAX_TLS_MIN");
  settings->protocol_floor = TLS1_VERSION;
  // An empty value is what a launcher leaves when it sets none.
  if (value == nullptr || value[0] == '\0') return true;
  for (const protocol_name& p : kProtocols) {
    if (strcmp(value, p.text) == 0) {
      settings->protocol_floor = p.version;
      return true;
    }
  }
  *err = std::string("VELTRAX_TLS_MIN has an unknown value '") + value +
         "' (use 1.0, 1.1, 1.2 or 1.3)\n";
  return false;
}

// A certification authority file that is named must be there: a mistyped name
// must not quietly leave the board to first use.
bool read_ca_file(trust_settings* settings, std::string* err) {
  const char* ca = getenv("VELTRAX_CA_FILE");
  settings->ca_file = ca != nullptr ? ca : "";
  if (settings->ca_file.empty()) return true;
  // Opened without waiting, so that a named pipe cannot hold the run up.
  int fd = open(ca, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int why = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // A directory opens, but holds no text to read.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) why = EISDIR;
    close(fd);
  }
  if (why == 0) return true;
  *err = std::string("VELTRAX_CA_FILE ") + ca + " cannot be read: " + strerror(why) + "\n";
  return false;
}

}  // namespace

bool read_trust_settings(trust_settings* settings, std::string* err) {
  if (!read_mode(settings, err) || !read_protocol_floor(settings, err) ||
      !read_ca_file(settings, err)) {
    return false;
  }
  settings->pin_file = pin_file_place();
  return true;
}
