// Values for the ${NAME} places of a script: their sources, the checks made
// on them before a run, and the substitution of one command. A value is a
// credential more often than not, so no text written here ever holds one.
#include "values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The source that reads the environment; any other source is a path.
constexpr std::string_view kEnvSource = "env";

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// A path as shown in a message: one line whatever it holds, control bytes as
// \xhh.
std::string shown_path(std::string_view path) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char c : path) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string file_line(const char* file, int line) {
  return "Values file '" + shown_path(file) + "', line " + std::to_string(line) + ": ";
}

// The refusal of a values file larger than VALUES_FILE_MAX.
std::string too_large(const char* path) {
  return "Values file '" + shown_path(path) + "' is larger than 1 MiB";
}

// A values file line that is all blanks, or empty.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Overwrites the bytes of a text that held a value, its whole room, so that
// a freed copy keeps none of it.
void wipe(std::string* text) {
  explicit_bzero(text->data(), text->capacity());
}

// Sets name's value in table; a value it replaces is wiped first.
void put_value(values_table* table, std::string_view name, std::string_view value) {
  auto it = table->values.find(name);
  if (it == table->values.end()) {
    table->values.emplace(std::string(name), std::string(value));
    return;
  }
  wipe(&it->second);
  std::string fresh(value);
  it->second.swap(fresh);
  wipe(&fresh);
}

// Reads one line of a values file into table; false with err set when the
// line is of another form.
bool take_line(std::string_view line, const char* file, int number, values_table* table,
               std::string* err) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank_line(line) || line.front() == '#') return true;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || !values_is_name(line.substr(0, eq))) {
    *err = file_line(file, number) + "not a line of the form NAME=value";
    return false;
  }
  std::string_view value = line.substr(eq + 1);
  if (value.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
    *err = file_line(file, number) + "a value must not hold a NUL, CR or LF byte";
    return false;
  }
  put_value(table, line.substr(0, eq), value);
  return true;
}

// Reads an open file of expected bytes (its size when it was checked) into
// text, read straight into its room, which is made once, so that no copy of
// the values is left in memory given back; at most VALUES_FILE_MAX + 1 bytes,
// enough to tell a file that grew past the bound. False with errno set on a
// failed read.
bool read_all(int fd, size_t expected, std::string* text) {
  size_t room = (expected < VALUES_FILE_MAX ? expected : VALUES_FILE_MAX) + 1;
  text->resize(room);
  size_t len = 0;
  while (len < room) {
    ssize_t n = read(fd, text->data() + len, room - len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    len += static_cast<size_t>(n);
    // A file that grew since it was checked: its room grows once more, the
    // old room wiped.
    if (len == room && room <= VALUES_FILE_MAX) {
      std::string larger;
      larger.resize(VALUES_FILE_MAX + 1);
      memcpy(larger.data(), text->data(), len);
      wipe(text);
      text->swap(larger);
      room = VALUES_FILE_MAX + 1;
    }
  }
  text->resize(len);
  return true;
}

// Appends bytes as they are, writing no byte past limit; false when they do
// not fit.
bool put_plain(std::string_view bytes, char* out, size_t limit, size_t* len) {
  if (bytes.size() > limit - *len) return false;
  memcpy(out + *len, bytes.data(), bytes.size());
  *len += bytes.size();
  return true;
}

// The five bytes of a value that could end its attribute, its command or the
// script, and what each is sent as.
struct entity {
  char c;
  std::string_view text;
};
constexpr entity kEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"},
};

// What one byte of a value is sent as (c itself for most).
std::string_view escaped(const char& c) {
  for (const entity& e : kEntities) {
    if (e.c == c) return e.text;
  }
  return std::string_view(&c, 1);
}

// Appends the escaped form of value, writing no byte past limit; false when
// it does not fit (out then holds a part of it).
bool put_escaped(std::string_view value, char* out, size_t limit, size_t* len) {
  for (const char& c : value) {
    if (!put_plain(escaped(c), out, limit, len)) return false;
  }
  return true;
}

// Where the bytes of a command stand as markup: inside a tag or in the text
// between tags, and inside a tag within a quoted value or not. A command
// begins outside any tag, at its '<'. The values put in change nothing: their
// quotes, '<' and '>' are sent as entities.
struct markup_state {
  bool in_tag = false;
  char quote = 0;  // the quote of the value the bytes stand in, or 0
};

void follow_markup(std::string_view bytes, markup_state* m) {
  for (char c : bytes) {
    if (!m->in_tag) {
      m->in_tag = c == '<';
    } else if (m->quote != 0) {
      if (c == m->quote) m->quote = 0;
    } else if (c == '"' || c == '\'') {
      m->quote = c;
    } else if (c == '>') {
      m->in_tag = false;
    }
  }
}

}  // namespace

bool values_is_name(std::string_view text) {
  if (text.empty() || !is_name_start(text[0])) return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool values_read_sources(std::string_view sources, char** environment, values_table* table,
                         std::string* err) {
  if (sources.empty()) return true;
  size_t begin = 0;
  for (;;) {
    size_t colon = sources.find(':', begin);
    std::string_view source =
        sources.substr(begin, colon == std::string_view::npos ? colon : colon - begin);
    if (source.empty()) {
      *err =
          "VELTRAX_VALUES holds an empty source (list env or paths of values files, separated "
          "by ':')";
      return false;
    }
    bool ok = source == kEnvSource ? values_read_environment(environment, table, err)
                                   : values_read_file(std::string(source).c_str(), table, err);
    if (!ok) return false;
    if (colon == std::string_view::npos) return true;
    begin = colon + 1;
  }
}

bool values_read_file(const char* path, values_table* table, std::string* err) {
  // Opened without waiting, so that a FIFO named by mistake is refused as not
  // a regular file instead of blocking the run; the mode is that of the file
  // opened, so that no other file can take its place after the check.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err = "Cannot read values file '" + shown_path(path) + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  std::string text;
  if (fstat(fd, &st) != 0) {
    *err = "Cannot read values file '" + shown_path(path) + "': " + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *err = "Values file '" + shown_path(path) + "' is not a regular file";
  } else if ((st.st_mode & 077) != 0) {
    // The file holds credentials: like a private key, it is refused when
    // anyone but its owner may read or change it.
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *err = std::string("Permissions ") + mode + " for values file '" + shown_path(path) +
           "' are too open: it must not be accessible by group or others";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    // Another user's file says what that user wants sent, not the caller.
    *err = "Values file '" + shown_path(path) + "' belongs to user " + std::to_string(st.st_uid) +
           ", neither you nor root";
  } else if (st.st_size > static_cast<off_t>(VALUES_FILE_MAX)) {
    *err = too_large(path);
  } else if (!read_all(fd, static_cast<size_t>(st.st_size), &text)) {
    *err = "Cannot read values file '" + shown_path(path) + "': " + strerror(errno);
  } else if (text.size() > VALUES_FILE_MAX) {
    *err = too_large(path);
  } else {
    ok = values_parse_text(text, path, table, err);
  }
  close(fd);
  wipe(&text);
  return ok;
}

bool values_parse_text(std::string_view text, const char* file, values_table* table,
                       std::string* err) {
  int number = 1;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t lf = text.find('\n', begin);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (!take_line(text.substr(begin, end - begin), file, number, table, err)) return false;
    if (lf == std::string_view::npos) break;
    begin = lf + 1;
    number++;
  }
  return true;
}

bool values_read_environment(char** environment, values_table* table, std::string* err) {
  if (environment == nullptr) return true;
  // Of a variable set twice, the first counts, as for getenv (emplace keeps
  // it); only then do the variables override what earlier sources gave.
  values_table found;
  for (char** entry = environment; *entry != nullptr; entry++) {
    std::string_view var(*entry);
    if (!var.starts_with(VALUES_ENV_PREFIX)) continue;
    size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = var.substr(VALUES_ENV_PREFIX.size(), eq - VALUES_ENV_PREFIX.size());
    if (!values_is_name(name)) continue;
    std::string_view value = var.substr(eq + 1);
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      *err = "Environment variable " + std::string(var.substr(0, eq)) +
             ": a value must not hold a NUL, CR or LF byte";
      values_clear(&found);
      return false;
    }
    found.values.emplace(std::string(name), std::string(value));
  }
  for (auto& [name, value] : found.values) put_value(table, name, value);
  values_clear(&found);
  return true;
}

const std::string* values_lookup(const values_table& table, std::string_view name) {
  auto it = table.values.find(name);
  return it == table.values.end() ? nullptr : &it->second;
}

void values_clear(values_table* table) {
  for (auto& entry : table->values) wipe(&entry.second);
  table->values.clear();
}

values_place values_next_place(std::string_view command, size_t from) {
  for (size_t i = command.find('$', from); i != std::string_view::npos;
       i = command.find('$', i + 1)) {
    std::string_view rest = command.substr(i);
    if (rest.starts_with("$${")) return {PLACE_ESCAPE, i, i + 3, {}};
    if (!rest.starts_with("${")) continue;
    size_t close = rest.find('}', 2);
    if (close == std::string_view::npos) return {PLACE_BAD, i, command.size(), {}};
    std::string_view name = rest.substr(2, close - 2);
    if (!values_is_name(name)) return {PLACE_BAD, i, i + close + 1, {}};
    return {PLACE_NAME, i, i + close + 1, name};
  }
  return {PLACE_NONE, command.size(), command.size(), {}};
}

bool values_is_token(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!is_name_char(c) && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

values_outcome values_substitute(const values_table& table, std::string_view command, char* out,
                                 size_t limit, size_t* out_len, size_t* where) {
  size_t len = 0;
  size_t done = 0;  // bytes of command accounted for in out
  values_outcome outcome = VALUES_DONE;
  markup_state markup;
  for (;;) {
    values_place place = values_next_place(command, done);
    follow_markup(command.substr(done, place.begin - done), &markup);
    if (!put_plain(command.substr(done, place.begin - done), out, limit, &len)) {
      // The first byte that passes the limit.
      *where = done + (limit - len);
      outcome = VALUES_TOO_LONG;
      break;
    }
    if (place.kind == PLACE_NONE) break;
    *where = place.begin;
    if (place.kind == PLACE_BAD) {
      outcome = VALUES_BAD_PLACE;
      break;
    }
    bool fits;
    if (place.kind == PLACE_ESCAPE) {
      fits = put_plain("${", out, limit, &len);
    } else {
      const std::string* value = values_lookup(table, place.name);
      if (value == nullptr) {
        outcome = VALUES_UNDEFINED;
        break;
      }
      if (markup.in_tag && markup.quote == 0 && !values_is_token(*value)) {
        outcome = VALUES_NOT_A_TOKEN;
        break;
      }
      fits = put_escaped(*value, out, limit, &len);
    }
    if (!fits) {
      outcome = VALUES_TOO_LONG;
      break;
    }
    done = place.end;
  }
  *out_len = len;
  return outcome;
}
