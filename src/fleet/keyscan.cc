// The keyscan's side in the fleet: each probe's result read into the board's
// facts, its pin line printed, and the summary that lists what needs a look.
#include "keyscan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "board_address.h"
#include "fleet.h"
#include "pin_file.h"
#include "report.h"
#include "trust_settings.h"

namespace {

// A certificate that expires within this many days is listed.
constexpr long long kExpiryWarningDays = 30;
// The smallest keys that are not listed, by kind.
constexpr long long kRsaBitsWanted = 2048;
// The headings in keyscan_summary spell out this limit, the RSA one and the 30 days as plain text,
// so a change of a constant needs a change there too.
constexpr long long kEcBitsWanted = 224;
// The name column of the lists is as wide as the widest name, up to this.
constexpr size_t kMaxNameColumn = 32;

// A member's text; empty when it is missing or not a text.
std::string text_of(const result_line& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing number reads as 0, which a caller cannot tell from a real 0; for days_left that is
// what has_certificate is for.
long long number_of(const result_line& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool flag_of(const result_line& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into object, or to one shared null value, so that lookups can be chained
// without tests. The object has to outlive the result, so do not pass a temporary and keep the
// reference.
const result_line& member(const result_line& object, const char* name) {
  static const result_line none;
  if (!object.is_object()) return none;
  auto it = object.find(name);
  return it != object.end() ? *it : none;
}

// Any other text, including the empty one that text_of gives for a missing member, becomes
// SCANNED_UNKNOWN.
scanned_state state_named(const std::string& name) {
  if (name == "match") return SCANNED_MATCH;
  if (name == "new") return SCANNED_NEW;
  if (name == "changed") return SCANNED_CHANGED;
  return SCANNED_UNKNOWN;
}

// One row of a list: the board's name padded to the column, then the text.
std::string row(const fleet_board& b, size_t column, const std::string& text) {
  std::string name = printable(b.name);
  // A name longer than the column is not cut; it only pushes its own text to the right.
  if (name.size() < column) name.resize(column, ' ');
  return "  " + name + "  " + text + "\n";
}

// A list of the boards that pick chooses, under its heading, each with the
// text that describe gives; empty when it chooses none.
template <typename Pick, typename Describe>
std::string board_list(const char* heading, Pick pick, Describe describe) {
  // Two passes: the first picks the boards and finds the widest name, the second writes the rows
  // at that width. Both vectors are read with the same index, so scanned_keys must already be as
  // long as boards; keyscan_summary sees to that.
  std::vector<size_t> chosen;
  size_t column = 0;
  for (size_t i = 0; i < boards.size(); i++) {
    if (!pick(boards[i], scanned_keys[i])) continue;
    chosen.push_back(i);
    column = std::max(column, printable(boards[i].name).size());
  }
  if (chosen.empty()) return "";
  column = std::min(column, kMaxNameColumn);
  std::string text = std::string("\n") + heading + ":\n";
  for (size_t i : chosen) text += row(boards[i], column, describe(boards[i], scanned_keys[i]));
  return text;
}

// A size exactly at the limit is accepted, and a kind other than RSA or EC is not judged at all.
bool is_small_key(const scanned_key& k) {
  if (k.key_type == "RSA") return k.key_bits < kRsaBitsWanted;
  if (k.key_type == "EC") return k.key_bits < kEcBitsWanted;
  return false;
}

bool is_old_tls(const scanned_key& k) {
  // "TLSv1" is the usual name for TLS 1.0. The whole text is compared, so "TLSv1.2" does not match
  // it.
  return k.tls_version == "TLSv1" || k.tls_version == "TLSv1.1";
}

std::string expiry_text(const scanned_key& k) {
  // Only a negative count means expired; on the last day the text says "0 days left".
  if (k.days_left < 0) return "expired at " + k.not_after;
  std::string days = std::to_string(k.days_left) + (k.days_left == 1 ? " day" : " days");
  return "expires at " + k.not_after + " (" + days + " left)";
}

std::string changed_text(const scanned_key& k) {
  return "presented " + k.pin + ", recorded " + k.recorded_pin + "; " +
         (k.verified ? "an authority vouches for the presented key"
                     : "no authority vouches for the presented key");
}

// The headline and the counts: reached, then not reached by outcome.
std::string counts_text(long long elapsed_ms) {
  int by_outcome[OUTCOME_COUNT] = {};
  for (const fleet_board& b : boards) by_outcome[b.result]++;
  int reached = by_outcome[OUTCOME_OK];
  int total = static_cast<int>(boards.size());
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(elapsed_ms) / 1000.0);
  std::string text =
      std::to_string(total) + (total == 1 ? " board" : " boards") + " in " + seconds + " s";
  if (interrupting_signal != 0) text += ", interrupted by " + signal_name(interrupting_signal);
  text += ": " + std::to_string(reached) + " reached, " + std::to_string(total - reached) +
          " not reached\n";
  // No count can exceed the total, so its number of digits is wide enough to align them all: with
  // 120 boards, 7 is printed as "  7".
  int width = static_cast<int>(std::to_string(total).size());
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    if (by_outcome[o] == 0) continue;
    char line[96];
    snprintf(line, sizeof line, "  %*d %s\n", width, by_outcome[o],
             o == OUTCOME_OK ? "reached" : outcome_names[o]);
    text += line;
  }
  return text;
}

}  // namespace

// Each part may be missing or null, as in the lines that keyscan_made_line builds; the helpers
// then give empty texts, zeros and false, so no field needs a test here.
scanned_key read_scanned_key(const result_line& line) {
  scanned_key k;
  k.pin = text_of(line, "pin");
  k.tls_version = text_of(member(line, "tls"), "version");
  const result_line& key = member(line, "key");
  k.key_type = text_of(key, "type");
  k.key_bits = number_of(key, "bits");
  const result_line& cert = member(line, "certificate");
  // Tells a certificate with 0 days left from no certificate at all, since days_left is 0 in both
  // cases.
  k.has_certificate = cert.is_object();
  k.not_after = text_of(cert, "not_after");
  k.days_left = number_of(cert, "days_left");
  k.verified = flag_of(line, "verified");
  const result_line& recorded = member(line, "recorded");
  k.state = state_named(text_of(recorded, "state"));
  if (k.state == SCANNED_CHANGED) k.recorded_pin = text_of(recorded, "pin");
  k.added = flag_of(recorded, "added");
  return k;
}

// Gives a line only for a board that was reached, whose key does not differ from the recorded one,
// whose pin is well formed and whose name makes a key the pin file can hold. Anything else gives
// an empty text, so a changed key does not get into a pin file made from this output.
std::string pin_line_of(const fleet_board& b, const scanned_key& k) {
  if (b.result != OUTCOME_OK || k.state == SCANNED_CHANGED || !pin_has_form(k.pin)) return "";
  std::string key;
  // The order matters: board_pin_key fills in key, which the second test then examines.
  if (!board_pin_key(b.name.c_str(), &key) || !pin_file_can_record(key)) return "";
  return key + " " + k.pin + "\n";
}

// Stores the result at the board's own index, so boards may finish in any order. The board's
// result must be set before the call, because pin_line_of reads it.
void keyscan_board_done(int index, const result_line& line) {
  size_t i = static_cast<size_t>(index);
  if (scanned_keys.size() < boards.size()) scanned_keys.resize(boards.size());
  scanned_keys[i] = read_scanned_key(line);
  // When the run records keys itself, no pin lines go to standard output.
  if (keyscan_record) return;
  std::string pinned = pin_line_of(boards[i], scanned_keys[i]);
  fwrite(pinned.data(), 1, pinned.size(), stdout);
}

// Builds a result line from the board's own facts alone, with null for whatever only a probe could
// tell. A negative status or time stands for "none" and is written as null too.
result_line keyscan_made_line(const fleet_board& b) {
  result_line line;
  line["board"] = b.name;
  line["status"] = b.status < 0 ? result_line() : result_line(b.status);
  line["outcome"] = outcome_name(b.result);
  if (b.result == OUTCOME_OK)
    line["error"] = nullptr;
  else
    line["error"] = {{"code", nullptr}, {"message", b.message}};
  // A probe never writes a command.
  line["sent"] = 0;
  // Rounded to milliseconds: 1.23456 becomes 1235 thousandths and is written as 1.235.
  line["seconds"] =
      b.seconds < 0 ? result_line() : result_line(std::round(b.seconds * 1000) / 1000);
  for (const char* name : {"pin", "tls", "key", "certificate", "verified", "recorded"}) {
    line[name] = nullptr;
  }
  return line;
}

bool keyscan_prepare(std::string* err) {
  trust_settings settings;
  if (!read_trust_settings(&settings, err)) {
    // The message is the tool's, a line with its line feed.
    if (!err->empty() && err->back() == '\n') err->pop_back();
    return false;
  }
  // Stored before the check below because the summary names this file. An empty path is an error
  // only when keys are to be recorded; a plain scan goes on without one.
  keyscan_pin_file = settings.pin_file;
  if (keyscan_record && settings.pin_file.empty()) {
    *err = "--record: no pin file is known (set VELTRAX_KNOWN_BOARDS or HOME)";
    return false;
  }
  return true;
}

// The counts come first, then one list per concern; an empty list leaves no heading. The lists are
// chosen independently, so one board can appear in several of them.
std::string keyscan_summary(long long elapsed_ms) {
  if (scanned_keys.size() < boards.size()) scanned_keys.resize(boards.size());
  std::string text = counts_text(elapsed_ms);
  text += board_list(
      "changed keys (an impostor, or a renewal: see docs/trust.md)",
      [](const fleet_board&, const scanned_key& k) { return k.state == SCANNED_CHANGED; },
      [](const fleet_board&, const scanned_key& k) { return changed_text(k); });
  text += board_list(
      "not reached",
      [](const fleet_board& b, const scanned_key&) { return b.result != OUTCOME_OK; },
      [](const fleet_board& b, const scanned_key&) {
        std::string why = std::string(outcome_name(b.result));
        if (!b.message.empty()) why += ": " + printable(b.message);
        // The number of tries is told only for failed connections, and only if there was more than
        // one.
        if (b.result == OUTCOME_CONNECTION_FAILED && b.tries > 1) {
          why += " (" + std::to_string(b.tries) + " tries)";
        }
        return why;
      });
  text += board_list(
      "certificates that have expired or expire within 30 days",
      [](const fleet_board&, const scanned_key& k) {
        // Without the has_certificate test, a board with no certificate would be listed as
        // expiring today, since its days_left is 0. Expired ones are included because their count
        // is negative; exactly 30 days is not listed.
        return k.has_certificate && k.days_left < kExpiryWarningDays;
      },
      [](const fleet_board&, const scanned_key& k) { return expiry_text(k); });
  text += board_list(
      "keys under 2048 bits (RSA) or 224 bits (EC)",
      [](const fleet_board&, const scanned_key& k) { return is_small_key(k); },
      [](const fleet_board&, const scanned_key& k) {
        return k.key_type + " " + std::to_string(k.key_bits) + " bits";
      });
  text += board_list(
      "boards that speak only TLS 1.0 or 1.1",
      [](const fleet_board& b, const scanned_key& k) {
        return b.result == OUTCOME_OK && is_old_tls(k);
      },
      [](const fleet_board&, const scanned_key& k) { return k.tls_version; });
  if (keyscan_record) {
    int added = 0;
    for (const scanned_key& k : scanned_keys) added += k.added ? 1 : 0;
    text += "\nrecorded " + std::to_string(added) + (added == 1 ? " new key" : " new keys") +
            " in " + printable(keyscan_pin_file) + "\n";
  }
  return text;
}

// Fails the run for a board that was not reached, for a changed key or for an interruption, even
// one that came after every board was reached. Expiring certificates, small keys and old TLS
// versions appear in the summary but do not affect the status.
int keyscan_status() {
  if (scanned_keys.size() < boards.size()) scanned_keys.resize(boards.size());
  for (size_t i = 0; i < boards.size(); i++) {
    if (boards[i].result != OUTCOME_OK || scanned_keys[i].state == SCANNED_CHANGED) {
      return FLEET_NOT_ALL_OK;
    }
  }
  return interrupting_signal != 0 ? FLEET_NOT_ALL_OK : FLEET_ALL_OK;
}
