// Reading BOARDS: one board a line as veltrax -s takes it, or ranges of them.
#include "boards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "board_address.h"
#include "fleet.h"

namespace {

// The longest name a file can have here.
constexpr size_t kMaxLogName = 255;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The name on one line: blanks around it and a trailing CR trimmed, a comment
// cut off. A '#' inside a name is kept: only one at the start of the line or
// after a blank begins a comment.
std::string_view name_on_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
      line = line.substr(0, i);
      break;
    }
  }
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  return line;
}

// Appends a refused line with why: it names no board that a later run could
// play, so it goes into no list of boards to play again.
void refuse(std::string_view name, int line, std::string why) {
  fleet_board b;
  b.name = name;
  b.line = line;
  b.result = OUTCOME_REFUSED;
  b.message = std::move(why);
  b.bad_line = true;
  boards.push_back(std::move(b));
}

// The longest number a range may hold: any count of boards past the limit
// fits far below it.
constexpr size_t kMaxRangeDigits = 18;

// One item of a range: low to high, each written with width digits (0: as
// the number is).
struct range_item {
  unsigned long long low = 0;
  unsigned long long high = 0;
  int width = 0;
};

// A piece of a line: its text up to a range, then the range (no items after
// the line's last range).
struct line_piece {
  std::string_view text;
  std::vector<range_item> items;
  unsigned long long count = 1;  // the names the range stands for
};

bool is_range_char(char c) {
  return (c >= '0' && c <= '9') || c == ',' || c == '-';
}

// A bound of a range item: digits only, not too many of them.
bool read_bound(std::string_view text, unsigned long long* value) {
  if (text.empty() || text.size() > kMaxRangeDigits) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

bool has_leading_zero(std::string_view bound) {
  return bound.size() > 1 && bound[0] == '0';
}

// Reads the items of a range's text ("1,3,5-7", without its brackets) and
// counts the names, stopping past the limit; false with why.
bool read_range(std::string_view text, line_piece* piece, std::string* why) {
  std::string written = "'[" + std::string(text) + "]'";
  if (text.empty()) {
    *why = "malformed range " + written;
    return false;
  }
  piece->count = 0;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t dash = item.find('-');
    std::string_view low = item.substr(0, dash);
    std::string_view high = dash == std::string_view::npos ? low : item.substr(dash + 1);
    range_item r;
    if (!read_bound(low, &r.low) || !read_bound(high, &r.high)) {
      *why = "malformed range " + written;
      return false;
    }
    if (r.low > r.high) {
      *why = "descending range '" + std::string(item) + "' in " + written;
      return false;
    }
    // A leading zero keeps the width, which both bounds then show.
    if (has_leading_zero(low) || has_leading_zero(high)) {
      if (low.size() != high.size()) {
        *why = "the bounds of '" + std::string(item) + "' differ in width in " + written;
        return false;
      }
      r.width = static_cast<int>(low.size());
    }
    piece->count += r.high - r.low + 1;
    if (piece->count > kMaxBoardsPerLine) {
      *why = "expands to more than " + std::to_string(kMaxBoardsPerLine) + " boards";
      return false;
    }
    piece->items.push_back(r);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// Cuts a line into its pieces; false with why for a range that cannot be
// read or a line of too many names.
bool cut_line(std::string_view line, std::vector<line_piece>* pieces, std::string* why) {
  unsigned long long total = 1;
  size_t from = 0;
  size_t scan = 0;
  while ((scan = line.find('[', scan)) != std::string_view::npos) {
    size_t end = scan + 1;
    while (end < line.size() && is_range_char(line[end])) end++;
    bool closed = end < line.size() && line[end] == ']';
    // A bracket that holds anything else is part of the name: an IPv6
    // literal, say. One that holds range text and is not closed is a range
    // left open.
    if (!closed && end < line.size() && line[end] != '[') {
      scan++;
      continue;
    }
    if (!closed) {
      *why = "unclosed range '" + std::string(line.substr(scan, end - scan)) + "'";
      return false;
    }
    line_piece piece;
    piece.text = line.substr(from, scan - from);
    if (!read_range(line.substr(scan + 1, end - scan - 1), &piece, why)) return false;
    total *= piece.count;
    if (total > kMaxBoardsPerLine) {
      *why = "expands to more than " + std::to_string(kMaxBoardsPerLine) + " boards";
      return false;
    }
    pieces->push_back(std::move(piece));
    from = scan = end + 1;
  }
  line_piece tail;
  tail.text = line.substr(from);
  pieces->push_back(std::move(tail));
  return true;
}

// The number as a range item writes it.
void append_number(std::string* name, unsigned long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) {
    name->append(static_cast<size_t>(width) - digits.size(), '0');
  }
  name->append(digits);
}

// The position of one range while the names are made: which item, and which
// number of it.
struct range_place {
  size_t item = 0;
  unsigned long long value = 0;
};

// Moves to the next name, the last range first; false after the last name.
bool next_places(const std::vector<line_piece>& pieces, std::vector<range_place>* places) {
  for (size_t p = places->size(); p-- > 0;) {
    range_place& at = (*places)[p];
    const std::vector<range_item>& items = pieces[p].items;
    if (at.value < items[at.item].high) {
      at.value++;
      return true;
    }
    if (at.item + 1 < items.size()) {
      at.item++;
      at.value = items[at.item].low;
      return true;
    }
    at = {0, items[0].low};
  }
  return false;
}

// The key under which the pin file knows the board name. A name that reaches
// no board keys as itself, apart from every key: a control byte cannot be in
// a name that got this far.
std::string duplicate_key(const std::string& name) {
  std::string key;
  if (board_pin_key(name.c_str(), &key)) return key;
  return "\x01" + name;
}

}  // namespace

const char* board_name_problem(std::string_view name) {
  // The log of a board is LOGDIR/BOARD: the name must name a file there, not
  // the directory itself, its parent or a file elsewhere.
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > kMaxLogName) {
    return "cannot name a log file";
  }
  // The name is shown on the console and written to the lists the fleet
  // makes: a control character there could rewrite the operator's screen.
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  return nullptr;
}

bool expand_board_line(std::string_view line, std::vector<std::string>* names, std::string* why) {
  names->clear();
  std::vector<line_piece> pieces;
  if (!cut_line(line, &pieces, why)) return false;
  if (pieces.size() == 1) {
    names->emplace_back(line);
    return true;
  }
  // Every piece but the tail has a range; each starts at its first number.
  std::vector<range_place> places(pieces.size() - 1);
  for (size_t p = 0; p < places.size(); p++) places[p] = {0, pieces[p].items[0].low};
  do {
    std::string& name = names->emplace_back();
    for (size_t p = 0; p < places.size(); p++) {
      name.append(pieces[p].text);
      append_number(&name, places[p].value, pieces[p].items[places[p].item].width);
    }
    name.append(pieces.back().text);
  } while (next_places(pieces, &places));
  return true;
}

void parse_boards(std::string_view text) {
  // The board each key was first listed as, by its index in boards.
  std::unordered_map<std::string, size_t> first_listed;
  std::vector<std::string> names;
  std::string why;
  int line_number = 0;
  while (!text.empty()) {
    line_number++;
    size_t end = text.find('\n');
    std::string_view line = name_on_line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (!expand_board_line(line, &names, &why)) {
      refuse(line, line_number, why);
      continue;
    }
    // A line of ranges is refused whole when one of its names cannot be
    // played: one refusal, not one per name.
    const char* problem = nullptr;
    for (const std::string& name : names) {
      if ((problem = board_name_problem(name)) != nullptr) break;
    }
    if (problem != nullptr) {
      refuse(line, line_number, problem);
      continue;
    }
    for (std::string& name : names) {
      auto [seen, added] = first_listed.emplace(duplicate_key(name), boards.size());
      if (!added) {
        const fleet_board& first = boards[seen->second];
        duplicates.push_back({std::move(name), line_number, first.name, first.line});
        continue;
      }
      fleet_board b;
      b.name = std::move(name);
      b.line = line_number;
      boards.push_back(std::move(b));
    }
  }
}

bool read_boards_file(const char* path, std::string* err) {
  int fd = strcmp(path, "-") == 0 ? dup(STDIN_FILENO) : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // A directory shows here: it opens, but does not read.
      *err = strerror(errno);
      close(fd);
      return false;
    }
  }
  close(fd);
  parse_boards(text);
  return true;
}

const char* boards_file_label() {
  return strcmp(boards_path, "-") == 0 ? "standard input" : boards_path;
}
