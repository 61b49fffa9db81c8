// What a fleet run tells the operator: refusals up front, the live progress
// line, the summary at the end, and the two lists it can write.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "boards.h"
#include "fleet.h"

namespace {

// The summary's name column is as wide as the widest failed board, up to this.
constexpr size_t kMaxNameColumn = 32;
// The summary shows this many boards of a group of failures.
constexpr size_t kGroupShown = 10;
// The summary lists this many of the slowest boards.
constexpr size_t kSlowest = 5;

// A duration as the progress line shows it: m:ss, or h:mm:ss from an hour.
std::string clock_text(long long seconds) {
  char text[32];
  if (seconds >= 3600) {
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
             seconds % 60);
  } else {
    snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

// A number with one or two decimals, as the summary and the progress show it.
std::string decimal_text(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The counts' block: one line per outcome that some board has, numbers
// aligned to the width of the total.
std::string counts_block(const int (&by_outcome)[OUTCOME_COUNT]) {
  int width = static_cast<int>(std::to_string(boards.size()).size());
  std::string text;
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    if (by_outcome[o] == 0) continue;
    char line[64];
    snprintf(line, sizeof line, "  %*d %s\n", width, by_outcome[o], outcome_names[o]);
    text += line;
  }
  // The later lines of a board listed before: skipped, and no failure.
  if (!duplicates.empty()) {
    char line[64];
    snprintf(line, sizeof line, "  %*zu duplicate\n", width, duplicates.size());
    text += line;
  }
  return text;
}

// The message a failed board is listed with.
std::string failure_message(const fleet_board& b) {
  std::string message = printable(b.message);
  if (b.result == OUTCOME_CONNECTION_FAILED && b.tries > 1) {
    message += " (" + std::to_string(b.tries) + " tries)";
  }
  return message;
}

// The boards that did not succeed, one a line, grouped by outcome in the
// outcomes' order, each group in BOARDS order (--list-all).
std::string every_failure_block(const int (&by_outcome)[OUTCOME_COUNT]) {
  size_t column = 0;
  for (const fleet_board& b : boards) {
    if (b.result != OUTCOME_OK && b.result != OUTCOME_SKIPPED) {
      column = std::max(column, printable(b.name).size());
    }
  }
  column = std::min(column, kMaxNameColumn);
  std::string text;
  for (int o = OUTCOME_OK + 1; o < OUTCOME_COUNT; o++) {
    // A skipped board succeeded in the run that is resumed.
    if (by_outcome[o] == 0 || o == OUTCOME_SKIPPED) continue;
    text += std::string(outcome_names[o]) + ":\n";
    for (const fleet_board& b : boards) {
      if (b.result != o) continue;
      std::string name = printable(b.name);
      if (name.size() < column) name.resize(column, ' ');
      text += "  " + name + "  " + failure_message(b) + "\n";
    }
  }
  return text;
}

// The boards of one outcome that share a reason line, in BOARDS order.
struct reason_group {
  std::string reason;
  std::vector<size_t> members;
};

// The groups of outcome o by reason line, largest first; equal sizes in the
// order their first boards are listed.
std::vector<reason_group> groups_of(int o) {
  std::vector<reason_group> groups;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < boards.size(); i++) {
    if (boards[i].result != o) continue;
    std::string reason = failure_message(boards[i]);
    auto [at, added] = index.emplace(reason, groups.size());
    if (added) groups.push_back({std::move(reason), {}});
    groups[at->second].members.push_back(i);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const reason_group& a, const reason_group& b) {
    return a.members.size() > b.members.size();
  });
  return groups;
}

// The boards that did not succeed, grouped by outcome in the outcomes' order
// and then by reason line: each group's count and reason once, then at most
// kGroupShown of its boards, so that a fleet failing for one reason fits one
// screen; failed and results.jsonl name them all.
std::string failures_block(const int (&by_outcome)[OUTCOME_COUNT]) {
  if (list_all) return every_failure_block(by_outcome);
  int width = static_cast<int>(std::to_string(boards.size()).size());
  std::string indent(static_cast<size_t>(width) + 4, ' ');
  std::string text;
  for (int o = OUTCOME_OK + 1; o < OUTCOME_COUNT; o++) {
    if (by_outcome[o] == 0 || o == OUTCOME_SKIPPED) continue;
    text += std::string(outcome_names[o]) + ":\n";
    for (const reason_group& g : groups_of(o)) {
      char count[32];
      snprintf(count, sizeof count, "  %*zu  ", width, g.members.size());
      text += count + g.reason + "\n";
      size_t shown = std::min(g.members.size(), kGroupShown);
      for (size_t k = 0; k < shown; k++)
        text += indent + printable(boards[g.members[k]].name) + "\n";
      if (g.members.size() > shown) {
        text += indent + "... and " + std::to_string(g.members.size() - shown) + " more\n";
      }
    }
  }
  return text;
}

// The slowest boards that ran, slowest first; ties in BOARDS order.
std::string slowest_block() {
  std::vector<size_t> ran;
  for (size_t i = 0; i < boards.size(); i++) {
    if (boards[i].seconds >= 0) ran.push_back(i);
  }
  if (ran.empty()) return "";
  size_t shown = std::min(ran.size(), kSlowest);
  std::partial_sort(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(shown), ran.end(),
                    [](size_t a, size_t b) {
                      if (boards[a].seconds != boards[b].seconds) {
                        return boards[a].seconds > boards[b].seconds;
                      }
                      return a < b;
                    });
  std::vector<std::string> times;
  size_t width = 0;
  for (size_t i = 0; i < shown; i++) {
    times.push_back(decimal_text(boards[ran[i]].seconds, 2));
    width = std::max(width, times.back().size());
  }
  std::string text = "slowest:\n";
  for (size_t i = 0; i < shown; i++) {
    text += "  " + std::string(width - times[i].size(), ' ') + times[i] + " s  " +
            printable(boards[ran[i]].name) + "\n";
  }
  return text;
}

// What cut the run short, for the summary's first line: the limit that
// stopped it, the signal that interrupted it; empty when neither did.
std::string stopped_text() {
  std::string text;
  if (stop_reason == "a canary board failed") {
    text = ", stopped because a canary board failed";
  } else if (!stop_reason.empty()) {
    text = ", " + stop_reason;
  }
  if (interrupting_signal != 0) text += ", interrupted by " + signal_name(interrupting_signal);
  return text;
}

// The summary's first line: how many boards, how long, what stopped the run
// and how many succeeded (and were skipped as done before).
std::string headline(long long elapsed_ms, int ok, int skipped) {
  std::string text = std::to_string(boards.size()) + (boards.size() == 1 ? " board" : " boards");
  text += " in " + decimal_text(static_cast<double>(elapsed_ms) / 1000.0, 1) + " s";
  text += stopped_text();
  int failed = static_cast<int>(boards.size()) - ok - skipped;
  text += ": " + std::to_string(ok) + " ok, ";
  if (skipped > 0) text += std::to_string(skipped) + " skipped, ";
  return text + std::to_string(failed) + " failed\n";
}

// The lines of BOARDS that play nothing, on standard error in BOARDS order:
// the skipped duplicates, and the refused lines too when refused is set.
void report_lines_left_out(bool refused) {
  size_t d = 0;
  auto report_duplicates_before = [&d](int line) {
    for (; d < duplicates.size() && duplicates[d].line < line; d++) {
      const fleet_duplicate& dup = duplicates[d];
      fleet_say("%s:%d: skipped '%s': the same board as '%s' on line %d", boards_file_label(),
                dup.line, printable(dup.name).c_str(), printable(dup.first_name).c_str(),
                dup.first_line);
    }
  };
  for (const fleet_board& b : boards) {
    if (!refused || b.result != OUTCOME_REFUSED) continue;
    report_duplicates_before(b.line);
    fleet_say("%s:%d: refused '%s': %s", boards_file_label(), b.line, printable(b.name).c_str(),
              b.message.c_str());
  }
  report_duplicates_before(INT_MAX);
}

}  // namespace

void fleet_say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fleet_vsay(format, args);
  va_end(args);
}

void fleet_vsay(const char* format, va_list args) {
  fputs("veltrax-fleet: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

std::string printable(const std::string& text) {
  std::string shown;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", u);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

void report_refused() {
  report_lines_left_out(true);
}

void report_duplicates() {
  report_lines_left_out(false);
}

std::string progress_line(const progress_counts& c, long long elapsed_ms) {
  long long elapsed_s = elapsed_ms / 1000;
  std::string text = std::to_string(c.done) + "/" + std::to_string(c.total) +
                     " done: " + std::to_string(c.ok) + " ok, " +
                     (c.skipped > 0 ? std::to_string(c.skipped) + " skipped, " : "") +
                     std::to_string(c.done - c.ok - c.skipped) + " failed, " +
                     std::to_string(c.running) + " running; " + clock_text(elapsed_s) + " elapsed";
  // The rate counts the boards played, not those refused before the start.
  int played = c.done - c.refused;
  if (played <= 0 || elapsed_ms <= 0) return text;
  double rate = played * 1000.0 / static_cast<double>(elapsed_ms);
  long long left = static_cast<long long>(std::ceil((c.total - c.done) / rate));
  return text + ", " + decimal_text(rate, 1) + " boards/s, " + clock_text(left) + " left";
}

void show_progress_line(const progress_counts& c, long long elapsed_ms) {
  // A carriage return and an erase to the line's end: the line is redrawn in
  // place, whatever its length was.
  fprintf(stderr, "\r%s\033[K", progress_line(c, elapsed_ms).c_str());
  fflush(stderr);
}

void erase_progress_line() {
  fputs("\r\033[K", stderr);
  fflush(stderr);
}

std::string summary_text(long long elapsed_ms) {
  int by_outcome[OUTCOME_COUNT] = {};
  for (const fleet_board& b : boards) by_outcome[b.result]++;
  std::string text = headline(elapsed_ms, by_outcome[OUTCOME_OK], by_outcome[OUTCOME_SKIPPED]) +
                     counts_block(by_outcome);
  std::string failures = failures_block(by_outcome);
  if (!failures.empty()) text += "\n" + failures;
  std::string slowest = slowest_block();
  if (!slowest.empty()) text += "\n" + slowest;
  return text;
}

void write_json_line(FILE* json, const result_line& line) {
  // Bytes that are not UTF-8 (a board's name or a message can hold any) are
  // replaced, so that every line stays JSON.
  std::string text = line.dump(-1, ' ', false, result_line::error_handler_t::replace);
  text += '\n';
  // Each line is flushed as it is made, so that a fleet that is stopped or
  // killed leaves the lines of every board that ended.
  fwrite(text.data(), 1, text.size(), json);
  fflush(json);
  if (json_copy != nullptr) {
    fwrite(text.data(), 1, text.size(), json_copy);
    fflush(json_copy);
  }
}

bool board_can_play_again(const fleet_board& b) {
  return !b.bad_line;
}

bool write_failed_list(FILE* out) {
  for (const fleet_board& b : boards) {
    if (b.result == OUTCOME_OK || b.result == OUTCOME_SKIPPED || !board_can_play_again(b)) {
      continue;
    }
    fwrite(b.name.data(), 1, b.name.size(), out);
    fputc('\n', out);
  }
  return fflush(out) == 0 && ferror(out) == 0;
}

bool write_unreached_list(FILE* out) {
  for (const fleet_board& b : boards) {
    // A skipped board is done; a board whose count is not known may have
    // been reached; a refused line names nothing to play again.
    if (b.sent != 0 || b.result == OUTCOME_SKIPPED || !board_can_play_again(b)) continue;
    fwrite(b.name.data(), 1, b.name.size(), out);
    fputc('\n', out);
  }
  return fflush(out) == 0 && ferror(out) == 0;
}
