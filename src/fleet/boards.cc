// Reading BOARDS: one board a line, as veltrax -s takes it.
#include "boards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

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

// Appends a refused board with why.
void refuse(std::string_view name, int line, std::string why, bool duplicate) {
  fleet_board b;
  b.name = name;
  b.line = line;
  b.result = OUTCOME_REFUSED;
  b.message = std::move(why);
  b.duplicate = duplicate;
  boards.push_back(std::move(b));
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

void parse_boards(std::string_view text) {
  // The line each name was first listed on, to refuse a later duplicate.
  std::unordered_map<std::string_view, int> first_line;
  int line_number = 0;
  while (!text.empty()) {
    line_number++;
    size_t end = text.find('\n');
    std::string_view name = name_on_line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (name.empty()) continue;
    if (const char* problem = board_name_problem(name)) {
      refuse(name, line_number, problem, false);
      continue;
    }
    auto [seen, added] = first_line.emplace(name, line_number);
    if (!added) {
      refuse(name, line_number, "listed already on line " + std::to_string(seen->second), true);
      continue;
    }
    fleet_board b;
    b.name = name;
    b.line = line_number;
    boards.push_back(std::move(b));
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
