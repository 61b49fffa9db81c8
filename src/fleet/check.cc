// The check of a fleet run before it is played: the script's syntax, read by
// the tool's own scanner, and for each board whether every ${NAME} of the
// script has a value and every command still fits once its values are in.
// A problem of the script is one for every board and is shown once.
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board_values.h"
#include "boards.h"
#include "errors.h"
#include "fleet.h"
#include "globals.h"
#include "report.h"
#include "scanner.h"
#include "script_stream.h"
#include "states.h"
#include "substitution.h"

namespace {

// The board index of a problem of the script itself.
constexpr int kEveryBoard = -1;

// One problem found: the board it concerns, then its line as printed.
struct check_problem {
  int board;
  std::string text;
};

std::vector<check_problem> problems;
// The values of each board by index; empty when the check has no values.
std::vector<values_table> tables;

std::string who(int board) {
  if (board == kEveryBoard) return "every board";
  return "board '" + printable(boards[static_cast<size_t>(board)].name) + "'";
}

// "SCRIPT:LINE:COLUMN: " for an error that has a place in the script.
std::string place_text(script_position place) {
  return printable(script_path) + ":" + std::to_string(place.line) + ":" +
         std::to_string(place.column) + ": ";
}

void add_problem(int board, const std::string& text) {
  problems.push_back({board, who(board) + ": " + text});
}

// The error code at a place of the script, for board.
void add_error(int board, int code, script_position place, const std::string& more = "") {
  std::string text = error_detail_of(code) == DETAIL_POSITION ? place_text(place) : "";
  add_problem(board, text + error_message(code) + more);
}

// The boards refused up front, each with its line in BOARDS.
void add_refusals() {
  for (size_t i = 0; i < boards.size(); i++) {
    const fleet_board& b = boards[i];
    if (b.result != OUTCOME_REFUSED) continue;
    add_problem(static_cast<int>(i), printable(boards_file_label()) + ":" + std::to_string(b.line) +
                                         ": refused: " + b.message);
  }
}

// Whether board i is checked against its values: a board refused, or skipped
// as played already, is not played.
bool board_checked(size_t i) {
  return boards[i].result != OUTCOME_REFUSED && boards[i].result != OUTCOME_SKIPPED;
}

// Reads the values of every board that was not refused; a board whose own
// values file is refused is refused, as a run refuses it.
void read_tables() {
  tables.assign(boards.size(), values_table());
  std::string err;
  for (size_t i = 0; i < boards.size(); i++) {
    if (!board_checked(i)) continue;
    if (!read_board_values(boards[i], &tables[i], &err)) {
      boards[i].result = OUTCOME_REFUSED;
      boards[i].message = err;
    }
  }
}

// Checks the places of the command in buf (as written, with its line feed)
// against the values of every board.
void check_command(const char* buf) {
  std::string_view command(buf, strlen(buf) - 1);
  std::vector<values_place> names;
  for (values_place p = values_next_place(command, 0); p.kind != PLACE_NONE;
       p = values_next_place(command, p.end)) {
    if (p.kind == PLACE_NAME) names.push_back(p);
    if (p.kind == PLACE_BAD) {
      // A place of another form stops every board's run there.
      add_error(kEveryBoard, ERR_UNKNOWN_SYMBOL, place_in_command(buf, p.begin));
      return;
    }
  }
  if (names.empty()) return;
  for (size_t i = 0; i < boards.size(); i++) {
    if (!board_checked(i)) continue;
    bool all_defined = true;
    for (const values_place& p : names) {
      if (values_lookup(tables[i], p.name) != nullptr) continue;
      all_defined = false;
      add_error(static_cast<int>(i), ERR_UNDEFINED_VALUE, place_in_command(buf, p.begin),
                ": ${" + std::string(p.name) + "}");
    }
    if (!all_defined) continue;
    // The command filled with the board's values, as the tool fills it, to
    // find one that no longer fits.
    std::swap(run_values, tables[i]);
    size_t where = 0;
    int code = substitute_values(buf, command.size(), BUFFER_SIZE, &where);
    std::swap(run_values, tables[i]);
    explicit_bzero(send_text, send_text_len);
    send_text_len = 0;
    if (code >= 0) add_error(static_cast<int>(i), code, place_in_command(buf, where));
  }
}

// The scanner's state function of a state number; null for the states that
// talk to a board.
state_fn scanner_state(int state) {
  switch (state) {
    case START_STATE:
      return start_state;
    case STR1_STATE:
      return str1_state;
    case STR2_STATE:
      return str2_state;
    case COMMENT1_STATE:
      return comment1_state;
    case COMMENT2_STATE:
      return comment2_state;
    case COMMENT3_STATE:
      return comment3_state;
    case COMMENT4_STATE:
      return comment4_state;
    case COMMAND_STATE:
      return command_state;
    case END_STATE:
      return end_state;
    case END_CMD_STATE:
      return end_cmd_state;
    default:
      return nullptr;
  }
}

// Scans the script as a run does, each completed command taken as answered.
void scan_script(FILE* in, bool with_values) {
  memset(buffer, 0, sizeof buffer);
  int state = START_STATE;
  while (state >= 0) {
    if (state == SEND_STATE) {
      if (with_values) check_command(buffer);
      // What the board's answer leaves behind: the terminator's mark, and
      // the buffer emptied for the next command.
      if (strstr(buffer, "END_QUARN") != nullptr) flags |= FLAG_TERMINATOR_SENT;
      explicit_bzero(buffer, strnlen(buffer, sizeof buffer));
      state = (flags & FLAG_TERMINATOR_SENT) ? END_STATE : START_STATE;
      continue;
    }
    state_fn next = scanner_state(state);
    if (next == nullptr) break;
    state = next(in, buffer, BUFFER_SIZE);
  }
  if (state == SHUT_DOWN_STATE) add_error(kEveryBoard, error_num, error_position);
}

// Opens the script as the tool does; false with the reason given.
FILE* open_script() {
  int fd = open(script_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return open_script_stream(fd, BUFSIZ);
}

void print_problems() {
  // The script's own problems first, then each board's, in BOARDS order;
  // each board's in the script's order.
  std::stable_sort(
      problems.begin(), problems.end(),
      [](const check_problem& a, const check_problem& b) { return a.board < b.board; });
  for (const check_problem& p : problems) printf("%s\n", p.text.c_str());
  fflush(stdout);
}

}  // namespace

int check_fleet(check_mode mode) {
  problems.clear();
  reset_run_state();
  bool with_values = check_has_values();
  if (with_values) read_tables();
  // Before a play the refusals are the play's own: refused boards are left
  // out and the rest played.
  if (mode == CHECK_ONLY) add_refusals();
  FILE* in = open_script();
  if (in == nullptr) {
    add_problem(kEveryBoard,
                "cannot read the script '" + printable(script_path) + "': " + strerror(errno));
  } else {
    scan_script(in, with_values);
    fclose(in);
  }
  for (values_table& t : tables) values_clear(&t);
  tables.clear();
  reset_run_state();
  print_problems();
  size_t count = problems.size();
  problems.clear();
  if (mode == CHECK_BEFORE_PLAY && count == 0) return FLEET_ALL_OK;
  std::string found = count == 0   ? "no problem"
                      : count == 1 ? "1 problem"
                                   : std::to_string(count) + " problems";
  fleet_say("checked '%s' for %zu board%s: %s found", printable(script_path).c_str(), boards.size(),
            boards.size() == 1 ? "" : "s", found.c_str());
  return count == 0 ? FLEET_ALL_OK : FLEET_NOT_ALL_OK;
}
