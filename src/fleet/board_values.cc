// The fleet's own reading of the values: the same sources and checks as the
// tool's, so that a values file refused by one is refused by the other.
#include "board_values.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report.h"

extern char** environ;

namespace {

// The values every board shares, read once before any board is played.
values_table common_values;

// The path of board b's own values file.
std::string board_values_path(const fleet_board& b) {
  return values_dir + "/" + b.name;
}

}  // namespace

bool fleet_hands_out_values() {
  return values_path != nullptr || !values_dir.empty();
}

bool check_has_values() {
  const char* setting = getenv("VELTRAX_VALUES");
  return fleet_hands_out_values() || (setting != nullptr && setting[0] != '\0');
}

bool read_common_values(std::string* err) {
  values_clear(&common_values);
  const char* setting = getenv("VELTRAX_VALUES");
  if (setting != nullptr && !values_read_sources(setting, environ, &common_values, err)) {
    return false;
  }
  if (values_path != nullptr && !values_read_file(values_path, &common_values, err)) {
    return false;
  }
  if (values_dir.empty()) return true;
  struct stat st;
  int reason = stat(values_dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (reason == 0) return true;
  *err = "cannot read the values directory '" + printable(values_dir) + "': " + strerror(reason);
  return false;
}

bool read_board_values(const fleet_board& b, values_table* out, std::string* err) {
  values_clear(out);
  out->values = common_values.values;
  if (values_dir.empty()) return true;
  std::string path = board_values_path(b);
  // A board without a file of its own has the common values; any other
  // failure to read the file is the values file checks' to report.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (values_read_file(path.c_str(), out, err)) return true;
  values_clear(out);
  return false;
}

void refuse_bad_board_values() {
  if (values_dir.empty()) return;
  values_table scratch;
  std::string err;
  for (fleet_board& b : boards) {
    if (b.result == OUTCOME_REFUSED) continue;
    if (!read_board_values(b, &scratch, &err)) {
      b.result = OUTCOME_REFUSED;
      b.message = err;
    }
  }
  values_clear(&scratch);
}

void clear_common_values() {
  values_clear(&common_values);
}
