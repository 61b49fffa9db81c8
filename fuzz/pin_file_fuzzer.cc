// A libFuzzer target over the pin file's reader: the input is a pin file,
// read as the tool reads one while it looks up the board 10.0.0.5 with the
// pin of the seeds. The outcome, the faults and every line are checked
// against a plain model of the same rules, so that a line read wrongly, a
// board's malformed line that does not bind it, or a limit passed stops the
// run. A board name taken from each line is also keyed and, where it can be
// recorded, written as a line and read back: what the tool records it must
// find again. The same text, read into the index that a fleet's helpers
// look boards up in, must answer every lookup as the file does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "board_address.h"
#include "pin_file.h"

namespace {

constexpr char kBoard[] = "10.0.0.5";
constexpr char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "pin_file_fuzzer: %s\n", what);
  abort();
}

bool model_blank(char c) {
  return c == ' ' || c == '\t';
}

// A line as the rules read it: its fields up to a comment (three at most kept).
struct model_line {
  bool too_long = false;
  bool nothing = false;
  std::vector<std::string> fields;
};

model_line read_model(std::string line) {
  model_line m;
  m.too_long = line.size() > kPinLineMax;
  if (!m.too_long && !line.empty() && line.back() == '\r') line.pop_back();
  std::string field;
  bool after_blank = true;
  for (size_t i = 0; i <= line.size() && m.fields.size() < 3; i++) {
    char c = i < line.size() ? line[i] : ' ';
    if (model_blank(c)) {
      if (!field.empty()) m.fields.push_back(field);
      field.clear();
      after_blank = true;
      continue;
    }
    if (c == '#' && after_blank && field.empty()) break;
    field += c;
    after_blank = false;
  }
  m.nothing = m.fields.empty() && !m.too_long;
  return m;
}

bool model_pin(const std::string& pin) {
  if (pin.size() != 52 || pin.compare(0, 8, "sha256//") != 0 || pin.back() != '=') return false;
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 8; i < 51; i++) {
    if (digits.find(pin[i]) == std::string::npos) return false;
  }
  return std::string("AEIMQUYcgkosw048").find(pin[50]) != std::string::npos;
}

// What the tool must find of the board in the whole text.
struct model_result {
  pin_lookup found = PIN_NOT_RECORDED;
  std::string recorded;
  long board_line = 0;
  std::vector<long> fault_lines;
};

// Checks one line of the tool's reading against the model; returns whether
// the line is malformed, and whether it names the board.
void check_line(const std::string& text, const model_line& m, bool* malformed, bool* of_board,
                std::string* pin) {
  pin_line got = read_pin_line(std::string_view(text).substr(0, kPinLineMax), m.too_long);
  bool entry = !m.too_long && m.fields.size() == 2 && model_pin(m.fields[1]);
  std::string key;
  if (entry) {
    entry = board_pin_key(m.fields[0].c_str(), &key) && m.fields[0].find('\0') == std::string::npos;
  }
  if (m.nothing) {
    check(got.kind == PIN_LINE_NOTHING, "a blank or comment line read as something");
  } else if (entry) {
    check(got.kind == PIN_LINE_ENTRY, "a good line read as no entry");
    check(got.board == m.fields[0] && got.pin == m.fields[1], "an entry's fields read wrongly");
    check(got.board_key == key, "an entry's board keyed wrongly");
  } else {
    check(got.kind == PIN_LINE_MALFORMED, "a bad line read as good");
    check(got.problem != nullptr, "a malformed line without its problem");
  }
  *malformed = got.kind == PIN_LINE_MALFORMED;
  *of_board = got.board_key == kBoard;
  *pin = got.pin;
}

// A board name as the tool records it can be read back as that board.
void check_round_trip(const std::string& name) {
  std::string key;
  if (!board_pin_key(name.c_str(), &key) || !pin_file_can_record(key)) return;
  std::string key_again;
  check(board_pin_key(key.c_str(), &key_again) && key_again == key, "a key that keys otherwise");
  pin_line back = read_pin_line(key + " " + kPin, false);
  check(back.kind == PIN_LINE_ENTRY && back.board_key == key, "a recorded line not read back");
}

// A file of the fuzzer's own, in a directory of its own, for the index;
// both are removed when the fuzzer ends.
char index_dir[] = "/tmp/pin-file-fuzzer-XXXXXX";

void remove_index_file() {
  unlink((std::string(index_dir) + "/known_boards").c_str());
  rmdir(index_dir);
}

const std::string& index_file() {
  static const std::string path = [] {
    check(mkdtemp(index_dir) != nullptr, "no directory for the index's file");
    atexit(remove_index_file);
    return std::string(index_dir) + "/known_boards";
  }();
  return path;
}

void check_same(const pin_file_result& a, const pin_file_result& b) {
  check(a.found == b.found && a.recorded == b.recorded && a.board_line == b.board_line &&
            a.err == b.err && a.ends_in_line_feed == b.ends_in_line_feed,
        "the index answers otherwise than the file");
  check(a.faults.size() == b.faults.size(), "the index's faults differ from the file's");
  for (size_t i = 0; i < a.faults.size(); i++) {
    check(a.faults[i].line == b.faults[i].line, "the index's faults differ from the file's");
  }
}

// The text as a pin file, looked up for each of keys with two pins, from
// the file and through the index.
void check_index(const std::string& text, const std::vector<std::string>& keys) {
  const std::string& path = index_file();
  FILE* f = fopen(path.c_str(), "w");
  check(f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0,
        "the index's file cannot be written");
  check(chmod(path.c_str(), 0600) == 0, "the index's file cannot be made private");
  const std::string pins[] = {kPin, "sha256//" + std::string(42, 'B') + "A="};
  pin_file_drop_index();
  std::vector<pin_file_result> from_file;
  for (const std::string& key : keys) {
    for (const std::string& pin : pins) from_file.push_back(pin_file_lookup(path, key, pin));
  }
  pin_file_load_index(path);
  size_t i = 0;
  for (const std::string& key : keys) {
    for (const std::string& pin : pins) check_same(pin_file_lookup(path, key, pin), from_file[i++]);
  }
  pin_file_drop_index();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  model_result want;
  bool matched = false;
  long number = 0;
  // The board, and the first few other boards the lines name, for the index.
  std::vector<std::string> keys = {kBoard};
  for (size_t begin = 0; begin < text.size();) {
    size_t lf = text.find('\n', begin);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(begin, lf - begin);
    begin = lf + 1;
    number++;
    model_line m = read_model(line);
    bool malformed = false;
    bool of_board = false;
    std::string pin;
    check_line(line, m, &malformed, &of_board, &pin);
    pin_line named = read_pin_line(std::string_view(line).substr(0, kPinLineMax), m.too_long);
    if (!named.board_key.empty() && keys.size() < 6) keys.push_back(std::string(named.board_key));
    if (!m.fields.empty()) check_round_trip(m.fields[0]);
    if (malformed) {
      want.fault_lines.push_back(number);
      if (of_board && want.board_line == 0) want.board_line = number;
    } else if (of_board && !pin.empty()) {
      if (pin == kPin) matched = true;
      if (want.recorded.empty()) want.recorded = pin;
    }
  }
  if (want.board_line != 0) {
    want.found = PIN_MALFORMED;
  } else if (matched) {
    want.found = PIN_MATCHES;
  } else if (!want.recorded.empty()) {
    want.found = PIN_DIFFERS;
  }
  if (want.found != PIN_DIFFERS) want.recorded.clear();

  // An empty text is an empty file: fmemopen takes no empty buffer.
  FILE* f = size > 0 ? fmemopen(text.data(), size, "r") : fopen("/dev/null", "r");
  check(f != nullptr, "the input cannot be opened");
  pin_file_result got = pin_file_scan(f, kBoard, kPin);
  fclose(f);
  check(got.found == want.found, "the outcome differs from the lines'");
  check(got.recorded == want.recorded, "the recorded pin differs from the first of the board's");
  check(got.board_line == want.board_line, "the board's malformed line misnumbered");
  check(got.faults.size() == want.fault_lines.size(), "a malformed line missed or added");
  for (size_t i = 0; i < got.faults.size(); i++) {
    check(got.faults[i].line == want.fault_lines[i], "a malformed line misnumbered");
  }
  check(got.ends_in_line_feed == (size == 0 || text.back() == '\n'), "the last line feed missed");
  check_index(text, keys);
  return 0;
}
