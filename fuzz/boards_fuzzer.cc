// A libFuzzer target over the BOARDS reader: the input is a BOARDS text, read
// as the fleet reads one, ranges included. What it gave is checked against
// a plain model of the lines (how many names each stands for, or that its
// ranges cannot be read) and against the rules every run relies on: each
// board on a line of the text, a board played only once by its pin key, a
// duplicate naming a board that plays, a refused line refused whole with
// why, and a name made by the ranges never read as a range again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board_address.h"
#include "boards.h"
#include "fleet.h"

namespace {

// Names in one input, at most, by the model: a line may stand for 100,000
// boards, and a run of the fuzzer must stay quick. The limit itself is
// checked by the model's count of a refused line.
constexpr long long kMostNames = 4000;
// The reader's limit of names a line.
constexpr long long kLimit = static_cast<long long>(kMaxBoardsPerLine);

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "boards_fuzzer: %s\n", what);
  abort();
}

// The key a board is played once by, as the reader must have found it.
std::string key_of(const std::string& name) {
  std::string key;
  if (board_pin_key(name.c_str(), &key)) return key;
  return "\x01" + name;
}

bool model_range_char(char c) {
  return (c >= '0' && c <= '9') || c == ',' || c == '-';
}

// A bound of a range as the model reads it: 1 to 18 digits; -1 otherwise.
long long model_bound(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The names a range's text stands for, or -1 when it cannot be read; counts
// past the limit stop at the limit plus one.
long long model_range(const std::string& text) {
  long long count = 0;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    std::string item =
        text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    size_t dash = item.find('-');
    std::string low = item.substr(0, dash);
    std::string high = dash == std::string::npos ? low : item.substr(dash + 1);
    long long lo = model_bound(low);
    long long hi = model_bound(high);
    if (lo < 0 || hi < 0 || lo > hi) return -1;
    bool padded = (low.size() > 1 && low[0] == '0') || (high.size() > 1 && high[0] == '0');
    if (padded && low.size() != high.size()) return -1;
    count = std::min<long long>(count + (hi - lo + 1), kLimit + 1);
    if (comma == std::string::npos) return count;
    from = comma + 1;
  }
}

// The names a line (as written, comment and blanks trimmed) stands for, or
// -1 when its ranges cannot be read; past the limit, the limit plus one.
long long model_count(const std::string& line) {
  long long count = 1;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] != '[') continue;
    size_t end = i + 1;
    while (end < line.size() && model_range_char(line[end])) end++;
    if (end < line.size() && line[end] != ']' && line[end] != '[') continue;
    if (end == line.size() || line[end] == '[') return -1;
    if (end == i + 1) return -1;
    long long range = model_range(line.substr(i + 1, end - i - 1));
    if (range < 0) return -1;
    count = std::min<long long>(count * range, kLimit + 1);
    i = end;
  }
  return count;
}

bool model_blank(char c) {
  return c == ' ' || c == '\t';
}

// The text of each line as the reader keeps it: a CR at its end dropped, a
// comment cut, blanks around it trimmed.
std::vector<std::string> model_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '#' && (i == 0 || model_blank(line[i - 1]))) {
        line.resize(i);
        break;
      }
    }
    size_t first = 0;
    while (first < line.size() && model_blank(line[first])) first++;
    size_t last = line.size();
    while (last > first && model_blank(line[last - 1])) last--;
    lines.push_back(line.substr(first, last - first));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> line_text = model_lines(text);
  std::vector<long long> count(line_text.size() + 1, 0);  // by line, from 1
  long long names = 0;
  for (size_t l = 0; l < line_text.size(); l++) {
    if (line_text[l].empty()) continue;
    count[l + 1] = model_count(line_text[l]);
    if (count[l + 1] <= kLimit) names += std::max(count[l + 1], 0LL);
  }
  if (names > kMostNames) return 0;
  reset_fleet_state();
  parse_boards(text);
  int lines = static_cast<int>(line_text.size());

  std::unordered_map<std::string, size_t> played;  // key -> index in boards
  std::unordered_map<int, size_t> names_on_line;
  std::set<int> refused_lines;
  int last_line = 0;
  for (size_t i = 0; i < boards.size(); i++) {
    const fleet_board& b = boards[i];
    check(b.line >= 1 && b.line <= lines, "a board on no line of the text");
    check(b.line >= last_line, "the boards out of the text's order");
    last_line = b.line;
    check(!b.name.empty() && b.name.find('\n') == std::string::npos, "a name of no line");
    check(b.name.front() != ' ' && b.name.front() != '\t' && b.name.back() != ' ' &&
              b.name.back() != '\t',
          "a name with blanks around it");
    if (b.result == OUTCOME_REFUSED) {
      check(b.bad_line && !b.message.empty(), "a refused line without why");
      check(b.name == line_text[static_cast<size_t>(b.line - 1)], "a refused line not as written");
      long long c = count[static_cast<size_t>(b.line)];
      bool name_problem =
          b.message == "cannot name a log file" || b.message == "holds a control character";
      check(c < 0 || c > kLimit || name_problem, "a line refused that the model reads");
      check(c <= kLimit || b.message == "expands to more than 100000 boards",
            "a line past the limit refused for another reason");
      check(names_on_line[b.line] == 0 && refused_lines.insert(b.line).second,
            "a refused line that stands for other boards too");
      continue;
    }
    check(b.result == OUTCOME_NOT_RUN && !b.bad_line && b.message.empty(),
          "a board to play that is marked");
    check(board_name_problem(b.name) == nullptr, "a board whose name cannot be played");
    check(refused_lines.count(b.line) == 0, "a refused line that stands for other boards too");
    check(++names_on_line[b.line] <= kMaxBoardsPerLine, "a line past the limit of names");
    check(played.emplace(key_of(b.name), i).second, "one board played twice");
    // A name the ranges made is a name: read again, it stands for itself.
    std::vector<std::string> again;
    std::string why;
    check(expand_board_line(b.name, &again, &why) && again.size() == 1 && again[0] == b.name,
          "a board's name that reads as a range");
  }
  last_line = 0;
  for (const fleet_duplicate& d : duplicates) {
    check(d.line >= last_line && d.line <= lines, "a duplicate out of the text's order");
    last_line = d.line;
    check(board_name_problem(d.name) == nullptr, "a duplicate whose name cannot be played");
    check(refused_lines.count(d.line) == 0, "a refused line that stands for other boards too");
    auto first = played.find(key_of(d.name));
    check(first != played.end(), "a duplicate of no board that plays");
    const fleet_board& b = boards[first->second];
    check(b.name == d.first_name && b.line == d.first_line && b.line <= d.line,
          "a duplicate that names another first line");
    check(++names_on_line[d.line] <= kMaxBoardsPerLine, "a line past the limit of names");
  }
  // Every line the model reads stands for as many boards, played or skipped,
  // as the model counts, unless it was refused for a name.
  for (size_t l = 1; l < count.size(); l++) {
    int line = static_cast<int>(l);
    if (line_text[l - 1].empty() || refused_lines.count(line) != 0) {
      check(
          line_text[l - 1].empty() == (names_on_line[line] == 0 && refused_lines.count(line) == 0),
          "a line of a name that stands for no board");
      continue;
    }
    check(count[l] >= 1 && count[l] <= kLimit, "a line played that the model refuses");
    check(static_cast<long long>(names_on_line[line]) == count[l],
          "a line that stands for another number of boards than the model's");
  }
  reset_fleet_state();
  return 0;
}
