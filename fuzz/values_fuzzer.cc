// A libFuzzer target over the values module: the text of a values file is
// read as the tool reads one, and a command is substituted from what it
// gave. Both are checked against plain models of the same rules, so that a
// value that escapes its escaping, a place read wrongly or a limit passed
// stops the run.
//
// Input layout: one byte that picks the limit of the second substitution
// (its value, 0 to 255; the first is always 2046), then the values file's
// text, then optionally the line "\n===command===\n" and the command. Without
// that line the command is the file's text itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "values.h"

namespace {

constexpr std::string_view kMarker = "\n===command===\n";
constexpr size_t kCommandLimit = 2046;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "values_fuzzer: %s\n", what);
  abort();
}

bool model_name(std::string_view s) {
  if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// The values file's rules, line by line: the table it gives, or the number of
// the line at fault and whether it was its form (true) or its value (false).
struct model_parse {
  std::map<std::string, std::string> values;
  int bad_line = 0;
  bool bad_form = false;
};

model_parse parse_model(std::string_view text) {
  model_parse m;
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(text.substr(begin, lf - begin));
    begin = lf + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool blank = true;
    for (char c : line) blank = blank && (c == ' ' || c == '\t');
    if (blank || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string_view value = eq == std::string_view::npos ? "" : line.substr(eq + 1);
    if (eq == std::string_view::npos || !model_name(line.substr(0, eq))) {
      m.bad_line = static_cast<int>(i + 1);
      m.bad_form = true;
      return m;
    }
    if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      m.bad_line = static_cast<int>(i + 1);
      return m;
    }
    m.values[std::string(line.substr(0, eq))] = std::string(value);
  }
  return m;
}

// The substitution's rules, byte by byte: the text, the outcome and where.
struct model_result {
  std::string out;
  values_outcome outcome = VALUES_DONE;
  size_t where = 0;
};

model_result substitute_model(const std::map<std::string, std::string>& values,
                              std::string_view cmd, size_t limit) {
  model_result r;
  auto add = [&](std::string_view piece, size_t at) {
    if (r.out.size() + piece.size() > limit) {
      r.outcome = VALUES_TOO_LONG;
      r.where = at;
      return false;
    }
    r.out += piece;
    return true;
  };
  // Where the command's own bytes stand: inside a tag, and there within a
  // quoted value.
  bool in_tag = false;
  char quote = 0;
  size_t i = 0;
  while (i < cmd.size()) {
    if (cmd.substr(i, 3) == "$${") {
      if (!add("${", i)) return r;
      i += 3;
    } else if (cmd.substr(i, 2) == "${") {
      size_t close = cmd.find('}', i + 2);
      if (close == std::string_view::npos || !model_name(cmd.substr(i + 2, close - i - 2))) {
        r.outcome = VALUES_BAD_PLACE;
        r.where = i;
        return r;
      }
      auto it = values.find(std::string(cmd.substr(i + 2, close - i - 2)));
      if (it == values.end()) {
        r.outcome = VALUES_UNDEFINED;
        r.where = i;
        return r;
      }
      if (in_tag && quote == 0) {
        bool token = !it->second.empty();
        for (char c : it->second) {
          token = token && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':');
        }
        if (!token) {
          r.outcome = VALUES_NOT_A_TOKEN;
          r.where = i;
          return r;
        }
      }
      std::string escaped;
      for (char c : it->second) {
        if (c == '&')
          escaped += "&amp;";
        else if (c == '<')
          escaped += "&lt;";
        else if (c == '>')
          escaped += "&gt;";
        else if (c == '"')
          escaped += "&quot;";
        else if (c == '\'')
          escaped += "&apos;";
        else
          escaped += c;
      }
      if (!add(escaped, i)) return r;
      i = close + 1;
    } else {
      if (!add(cmd.substr(i, 1), i)) return r;
      char c = cmd[i];
      if (!in_tag) {
        in_tag = c == '<';
      } else if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        in_tag = false;
      }
      i++;
    }
  }
  return r;
}

void check_substitution(const values_table& table, const model_parse& model, std::string_view cmd,
                        size_t limit) {
  std::vector<char> out(limit + 1, '\0');
  out[limit] = '~';
  size_t len = 0;
  size_t where = 0;
  values_outcome outcome = values_substitute(table, cmd, out.data(), limit, &len, &where);
  model_result expected = substitute_model(model.values, cmd, limit);
  check(out[limit] == '~', "a byte written past the limit");
  check(len <= limit, "a length past the limit");
  check(outcome == expected.outcome, "an outcome other than the rules give");
  std::string_view written(out.data(), len);
  if (outcome != VALUES_DONE)
    check(where == expected.where, "a fault at another place than the rules give");
  if (outcome != VALUES_TOO_LONG) {
    check(written == expected.out, "a command other than the rules give");
  } else {
    // A value that passes the limit may be written in part: what was written
    // is the start of the command the rules give without a limit.
    model_result whole = substitute_model(model.values, cmd, SIZE_MAX);
    check(whole.out.starts_with(written), "a start other than the rules give");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t small_limit = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t marker = input.find(kMarker);
  std::string_view text = input.substr(0, marker);
  std::string_view cmd =
      marker == std::string_view::npos ? input : input.substr(marker + kMarker.size());

  values_table table;
  std::string err;
  bool ok = values_parse_text(text, "fuzz", &table, &err);
  model_parse model = parse_model(text);
  check(ok == (model.bad_line == 0), "a file read other than the rules say");
  if (!ok) {
    // The message names the file and the line and holds nothing of the text.
    std::string expected = "Values file 'fuzz', line " + std::to_string(model.bad_line) + ": " +
                           (model.bad_form ? "not a line of the form NAME=value"
                                           : "a value must not hold a NUL, CR or LF byte");
    check(err == expected, "a message other than the rules give");
    values_clear(&table);
    return 0;
  }
  check(table.values.size() == model.values.size(), "a table other than the rules give");
  for (const auto& [name, value] : model.values) {
    const std::string* got = values_lookup(table, name);
    check(got != nullptr && *got == value, "a value other than the rules give");
  }

  check_substitution(table, model, cmd, kCommandLimit);
  check_substitution(table, model, cmd, small_limit);

  // Every place found lies inside the command and begins at a '$'.
  for (values_place p = values_next_place(cmd, 0); p.kind != PLACE_NONE;
       p = values_next_place(cmd, p.end)) {
    check(p.begin < p.end && p.end <= cmd.size() && cmd[p.begin] == '$', "a place out of line");
  }
  values_clear(&table);
  return 0;
}
