// The rules file: which reply, or which fault, each command gets.
#include "rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "numbers.h"

std::vector<sim_rule> rules;

namespace {

// One word of a rule line; a quoted word is never taken for a keyword.
struct rule_word {
  std::string text;
  bool quoted = false;
};

// The blanks that separate the words of a rule.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the quoted word that starts at line[*pos] (a double quote) into *out;
// false with *err on a bad escape or a missing closing quote.
bool read_quoted(const std::string& line, size_t* pos, std::string* out, std::string* err) {
  size_t i = *pos + 1;
  while (i < line.size() && line[i] != '"') {
    char c = line[i];
    if (c != '\\') {
      out->push_back(c);
      i++;
      continue;
    }
    if (i + 1 >= line.size()) break;
    char e = line[i + 1];
    i += 2;
    switch (e) {
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '0':
        out->push_back('\0');
        break;
      case 'x': {
        int hi = i < line.size() ? hex_value(line[i]) : -1;
        int lo = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
          *err = "bad escape '\\x' (two hexadecimal digits must follow)";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *err = std::string("bad escape '\\") + e + "'";
        return false;
    }
  }
  if (i >= line.size()) {
    *err = "quoted text has no closing '\"'";
    return false;
  }
  *pos = i + 1;
  return true;
}

// Cuts a line into words; a '#' outside quotes starts a comment.
bool split_words(const std::string& line, std::vector<rule_word>* words, std::string* err) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) i++;
    if (i >= line.size() || line[i] == '#') return true;
    rule_word w;
    if (line[i] == '"') {
      w.quoted = true;
      if (!read_quoted(line, &i, &w.text, err)) return false;
      if (i < line.size() && !is_blank(line[i])) {
        *err = "quoted text must be followed by a blank";
        return false;
      }
    } else {
      while (i < line.size() && !is_blank(line[i])) w.text.push_back(line[i++]);
    }
    words->push_back(w);
  }
}

// The keywords of a rule after its pattern, in the order of the table below.
enum rule_key {
  KEY_STATUS,
  KEY_MESSAGE,
  KEY_RAW,
  KEY_NO_STATUS,
  KEY_NUL_FIRST,
  KEY_SPLIT,
  KEY_PAD,
  KEY_DELAY,
  KEY_CLOSE,
  KEY_DROP,
  KEY_SILENT,
  KEY_COUNT
};

// A keyword and the value it takes.
struct key_info {
  const char* name;
  bool takes_value;
  long lo, hi;  // for the numeric ones; 0, 0 for text
};

// Indexed by rule_key.
const key_info kKeys[KEY_COUNT] = {
    {"status", true, 0, 0},     {"message", true, 0, 0},    {"raw", true, 0, 0},
    {"no-status", false, 0, 0}, {"nul-first", false, 0, 0}, {"split", true, 1, 1000},
    {"pad", true, 1, 65536},    {"delay", true, 0, 600000}, {"close", false, 0, 0},
    {"drop", false, 0, 0},      {"silent", false, 0, 0}};

// The keyword that a word is, or -1; a quoted word never is one.
int find_key(const rule_word& w) {
  if (w.quoted) return -1;
  for (int k = 0; k < KEY_COUNT; k++) {
    if (w.text == kKeys[k].name) return k;
  }
  return -1;
}

// Checks the keywords that cannot stand together; false with *err.
bool check_combination(const bool* seen, std::string* err) {
  bool reply_text = seen[KEY_STATUS] || seen[KEY_MESSAGE] || seen[KEY_NO_STATUS];
  if (seen[KEY_RAW] && reply_text) {
    *err = "'raw' cannot go with 'status', 'message' or 'no-status'";
    return false;
  }
  if (seen[KEY_STATUS] && seen[KEY_NO_STATUS]) {
    *err = "'status' cannot go with 'no-status'";
    return false;
  }
  if (seen[KEY_CLOSE] && seen[KEY_DROP]) {
    *err = "'close' cannot go with 'drop'";
    return false;
  }
  bool closes = seen[KEY_CLOSE] || seen[KEY_DROP];
  bool shapes =
      seen[KEY_RAW] || reply_text || seen[KEY_NUL_FIRST] || seen[KEY_SPLIT] || seen[KEY_PAD];
  if (closes && shapes) {
    *err = std::string("'") + (seen[KEY_CLOSE] ? "close" : "drop") +
           "' sends no reply, so it goes only with 'delay'";
    return false;
  }
  if (seen[KEY_SILENT] && (closes || shapes || seen[KEY_DELAY])) {
    *err = "'silent' sends no reply, so it goes with nothing else";
    return false;
  }
  return true;
}

// Reads a board list, "3,7-9", into *out: numbers and rising ranges of them,
// each from 1 to count, joined by commas; false for anything else.
bool parse_board_list(const std::string& text, long count, std::vector<board_range>* out) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t dash = item.find('-');
    long long first = 0;
    long long last = 0;
    if (!parse_number(item.substr(0, dash), 1, count, &first)) return false;
    last = first;
    if (dash != std::string::npos && !parse_number(item.substr(dash + 1), first, count, &last)) {
      return false;
    }
    out->push_back({static_cast<long>(first), static_cast<long>(last)});
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Reads the pattern that starts at w[*i] into r and steps over it; false with
// *err. after_list tells a pattern that follows a board list.
bool parse_pattern(const std::vector<rule_word>& w, size_t* i, bool after_list, sim_rule* r,
                   std::string* err) {
  const std::string where = after_list ? "a board list is followed by" : "a rule starts with";
  if (*i >= w.size()) {
    *err = where + " 'any', 'name' or 'contains'";
    return false;
  }
  const rule_word& word = w[*i];
  if (!word.quoted && word.text == "any") {
    r->match = MATCH_ANY;
    *i += 1;
    return true;
  }
  if (word.quoted || (word.text != "name" && word.text != "contains")) {
    *err = where + " 'any', 'name' or 'contains', not '" + word.text + "'";
    return false;
  }
  r->match = word.text == "name" ? MATCH_NAME : MATCH_CONTAINS;
  if (*i + 1 >= w.size() || w[*i + 1].text.empty()) {
    *err = "'" + word.text + "' needs a text";
    return false;
  }
  r->pattern = w[*i + 1].text;
  *i += 2;
  return true;
}

// Parses one line that holds words; false with *err (without the line number).
// A board list, when there is one, goes before the pattern.
bool parse_rule_words(const std::vector<rule_word>& w, long board_count, sim_rule* r,
                      std::string* err) {
  size_t i = 0;
  bool has_list = !w[0].quoted && w[0].text == "board";
  if (has_list) {
    if (w.size() < 2) {
      *err = "'board' needs a list of boards, as 3,7-9";
      return false;
    }
    if (!parse_board_list(w[1].text, board_count, &r->boards)) {
      *err = "bad board list '" + w[1].text + "' (board numbers from 1 to " +
             std::to_string(board_count) + " and rising ranges of them, as 3,7-9)";
      return false;
    }
    i = 2;
  }
  if (!parse_pattern(w, &i, has_list, r, err)) return false;
  if (i >= w.size()) {
    *err = "the rule says nothing to do";
    return false;
  }
  bool seen[KEY_COUNT] = {};
  for (; i < w.size(); i++) {
    int k = find_key(w[i]);
    if (k < 0) {
      *err = "unknown word '" + w[i].text + "'";
      return false;
    }
    const key_info& info = kKeys[k];
    if (seen[k]) {
      *err = std::string("'") + info.name + "' given twice";
      return false;
    }
    seen[k] = true;
    if (!info.takes_value) {
      if (k == KEY_NO_STATUS) r->no_status = true;
      if (k == KEY_NUL_FIRST) r->nul_first = true;
      if (k == KEY_CLOSE) r->close = CLOSE_NOTIFY;
      if (k == KEY_DROP) r->close = CLOSE_DROP;
      if (k == KEY_SILENT) r->silent = true;
      continue;
    }
    if (i + 1 >= w.size()) {
      *err = std::string("'") + info.name + "' needs a value";
      return false;
    }
    const std::string& value = w[++i].text;
    if (info.hi > 0) {
      long long n = 0;
      if (!parse_number(value, info.lo, info.hi, &n)) {
        *err = "bad number '" + value + "' for '" + info.name + "' (" + std::to_string(info.lo) +
               " to " + std::to_string(info.hi) + ")";
        return false;
      }
      if (k == KEY_SPLIT) r->split = static_cast<int>(n);
      if (k == KEY_PAD) r->pad = static_cast<int>(n);
      if (k == KEY_DELAY) r->delay_ms = static_cast<int>(n);
      continue;
    }
    if (k == KEY_STATUS) {
      if (value.empty()) {
        *err = "'status' needs a value";
        return false;
      }
      r->has_status = true;
      r->status = value;
    } else if (k == KEY_MESSAGE) {
      r->has_message = true;
      r->message = value;
    } else {
      if (value.empty()) {
        *err = "'raw' needs a text of one byte or more";
        return false;
      }
      r->has_raw = true;
      r->raw = value;
    }
  }
  return check_combination(seen, err);
}

// The MESSAGE of a reply whose rule gives none: for status 0000, and for any other.
const char kDefaultMessage[] = "No error";
const char kErrorMessage[] = "Command failed";

}  // namespace

bool load_rules(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "orvid-sim: cannot read the rules file '%s': %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  std::string err;
  if (!parse_rules(text, board_count(), &rules, &err)) {
    fprintf(stderr, "orvid-sim: %s: %s\n", path.c_str(), err.c_str());
    return false;
  }
  return true;
}

bool parse_rules(const std::string& text, long board_count, std::vector<sim_rule>* out,
                 std::string* err) {
  out->clear();
  size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<rule_word> words;
    std::string why;
    sim_rule r;
    r.line = line_no;
    if (!split_words(line, &words, &why) ||
        (!words.empty() && !parse_rule_words(words, board_count, &r, &why))) {
      *err = "line " + std::to_string(line_no) + ": " + why;
      return false;
    }
    if (!words.empty()) out->push_back(r);
  }
  return true;
}

std::string command_name(const std::string& record) {
  size_t lt = record.find('<');
  if (lt == std::string::npos) return "";
  size_t i = lt + 1;
  while (i < record.size() && !strchr(" \t\r\n/>", record[i]) && record[i] != '\0') i++;
  return record.substr(lt + 1, i - lt - 1);
}

bool rule_serves(const sim_rule& rule, long board) {
  if (rule.boards.empty()) return true;
  for (const board_range& range : rule.boards) {
    if (board >= range.first && board <= range.last) return true;
  }
  return false;
}

const sim_rule* find_rule(const std::vector<sim_rule>& list, long board,
                          const std::string& record) {
  std::string name;
  bool have_name = false;
  for (const sim_rule& r : list) {
    if (!rule_serves(r, board)) continue;
    if (r.match == MATCH_ANY) return &r;
    if (r.match == MATCH_CONTAINS) {
      if (record.find(r.pattern) != std::string::npos) return &r;
      continue;
    }
    if (!have_name) {
      name = command_name(record);
      have_name = true;
    }
    if (name == r.pattern) return &r;
  }
  return nullptr;
}

std::vector<std::string> build_reply(const sim_rule* rule) {
  std::vector<std::string> parts;
  if (rule != nullptr && rule->close != CLOSE_NONE) return parts;
  std::string reply;
  if (rule != nullptr && rule->has_raw) {
    reply = rule->raw;
  } else {
    bool no_status = rule != nullptr && rule->no_status;
    std::string status = rule != nullptr && rule->has_status ? rule->status : "0000";
    std::string message = status == "0000" ? kDefaultMessage : kErrorMessage;
    if (rule != nullptr && rule->has_message) message = rule->message;
    reply = "<RESPONSE";
    if (!no_status) reply += " STATUS=\"0x" + status + "\"";
    reply += " MESSAGE=\"" + message + "\"/>\n";
  }
  if (rule != nullptr && rule->nul_first) reply.insert(reply.begin(), '\0');
  if (rule != nullptr && rule->pad > static_cast<int>(reply.size())) {
    // The filler goes before the closing line feed, so the reply still ends in one.
    size_t at = !reply.empty() && reply.back() == '\n' ? reply.size() - 1 : reply.size();
    reply.insert(at, static_cast<size_t>(rule->pad) - reply.size(), ' ');
  }
  size_t n = rule != nullptr ? static_cast<size_t>(rule->split) : 1;
  if (n > reply.size()) n = reply.size();
  // Equal parts; the first ones take one byte more when the length does not divide.
  size_t base = reply.size() / n;
  size_t extra = reply.size() % n;
  size_t pos = 0;
  for (size_t k = 0; k < n; k++) {
    size_t len = base + (k < extra ? 1 : 0);
    parts.push_back(reply.substr(pos, len));
    pos += len;
  }
  return parts;
}
