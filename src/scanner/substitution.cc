// The run's values put into the commands of the script. The command as
// written stays in the working buffer, for the terminator test and the
// records; the command with its values goes to send_text, which only the
// write to the board reads.
#include "substitution.h"

#include <string_view>

#include "errors.h"
#include "globals.h"
#include "mask.h"
#include "values.h"

namespace {

// The error each outcome of a substitution is reported as.
int error_of(values_outcome outcome) {
  switch (outcome) {
    case VALUES_BAD_PLACE:
    case VALUES_NOT_A_TOKEN:
      return ERR_UNKNOWN_SYMBOL;
    case VALUES_UNDEFINED:
      return ERR_UNDEFINED_VALUE;
    case VALUES_TOO_LONG:
      return ERR_BUFFER_OVERFLOW;
    case VALUES_DONE:
      break;
  }
  return -1;
}

// Wipes what a substitution left in send_text.
void forget_send_text() {
  explicit_bzero(send_text, sizeof send_text);
  send_text_len = 0;
}

}  // namespace

bool read_values_setting(const char* setting, char** environment, std::string* err) {
  if (setting == nullptr || setting[0] == '\0') return true;
  if (!values_read_sources(setting, environment, &run_values, err)) {
    values_clear(&run_values);
    return false;
  }
  values_enabled = true;
  remember_credentials();
  return true;
}

void remember_credentials() {
  for (const auto& [name, value] : run_values.values) {
    if (!mask_names_credential(name)) continue;
    mask_remember_value(value);
    // A board may echo the value as it received it, escaped.
    char escaped[BUFFER_SIZE];
    std::string place = "${" + name + "}";
    values_table one;
    one.values.emplace(name, value);
    size_t len = 0;
    size_t where = 0;
    if (values_substitute(one, place, escaped, sizeof escaped, &len, &where) == VALUES_DONE) {
      mask_remember_value(std::string_view(escaped, len));
    }
    explicit_bzero(escaped, sizeof escaped);
    values_clear(&one);
  }
}

int substitute_values(const char* buf, size_t len, int size, size_t* where) {
  std::string_view command(buf, len);
  if (values_next_place(command, 0).kind == PLACE_NONE) return -1;
  size_t limit = static_cast<size_t>(size) - 2;
  values_outcome outcome =
      values_substitute(run_values, command, send_text, limit, &send_text_len, where);
  if (outcome != VALUES_DONE) {
    forget_send_text();
    return error_of(outcome);
  }
  send_text[send_text_len++] = '\n';
  send_text[send_text_len] = '\0';
  return -1;
}
