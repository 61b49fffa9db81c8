// Values that a script names as ${NAME} instead of holding them: read from
// values files and the environment before a run starts, and put into each
// command as it is sent. No program-wide state: a run, or a fleet of runs,
// keeps its own tables.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The values of a run by name; the later of two definitions of a name wins.
struct values_table {
  std::map<std::string, std::string, std::less<>> values;
};

// The prefix of the environment variables that the source "env" reads:
// ${PW} is VELTRAX_VALUE_PW.
inline constexpr std::string_view VALUES_ENV_PREFIX = "VELTRAX_VALUE_";

// Whether text is a value's name: [A-Za-z_][A-Za-z0-9_]*.
bool values_is_name(std::string_view text);

// Reads every source of a list (one or more of "env" or the path of a values
// file, separated by ':') into table, in order, so that a later source wins
// over an earlier one. environment is the process environment in the form of
// environ (null-terminated "NAME=value" texts). An empty list reads nothing.
// On false err holds one line, without its line feed, naming the file and
// line or the variable at fault, never a value; table then holds what was read
// before the fault.
bool values_read_sources(std::string_view sources, char** environment, values_table* table,
                         std::string* err);

// The largest values file read: a larger one is no list of credentials.
inline constexpr size_t VALUES_FILE_MAX = 1024 * 1024;

// Reads one values file: refused when it cannot be read, when it is not a
// regular file (after following symbolic links), when its mode has any bit
// for its group or others, when it belongs to another user than the caller
// or root, or when it holds more than VALUES_FILE_MAX bytes; then its text as
// values_parse_text reads it. The buffers that held its text are wiped.
bool values_read_file(const char* path, values_table* table, std::string* err);

// Reads the text of a values file named file (the name is only shown in err):
// one NAME=value a line, the value everything after the first '=' to the end
// of the line less one trailing CR; blank lines and lines whose first byte is
// '#' are skipped; a later line wins. A line of another form, or a value that
// holds a NUL or CR, is refused with its line number.
bool values_parse_text(std::string_view text, const char* file, values_table* table,
                       std::string* err);

// Reads every VELTRAX_VALUE_NAME variable of environment whose NAME is a
// value's name (of a variable set twice, the first, as getenv finds it). A
// value that holds a CR or LF is refused, naming the variable.
bool values_read_environment(char** environment, values_table* table, std::string* err);

// The value of name, or null when no source defines it.
const std::string* values_lookup(const values_table& table, std::string_view name);

// Empties table, overwriting the bytes of every value first.
void values_clear(values_table* table);

// What a command holds at one place where substitution acts.
enum values_place_kind {
  PLACE_NONE = 0,    // no further '$' that starts a placeholder
  PLACE_NAME = 1,    // ${NAME}
  PLACE_ESCAPE = 2,  // $${, which stands for a literal ${
  PLACE_BAD = 3,     // ${ without a closing } in the command, or with a name of another form
};

// One such place: the bytes from begin to end (exclusive) of the command, and
// for PLACE_NAME the name between the braces.
struct values_place {
  values_place_kind kind;
  size_t begin;
  size_t end;
  std::string_view name;
};

// Finds the first place at or after from in a command's text. "$${" is
// looked for before "${", so "$${A}" is the literal text "${A}".
values_place values_next_place(std::string_view command, size_t from);

// The outcome of substituting one command.
enum values_outcome {
  VALUES_DONE = 0,         // out holds the command to send
  VALUES_BAD_PLACE = 1,    // a PLACE_BAD place
  VALUES_UNDEFINED = 2,    // a ${NAME} whose NAME no source defines
  VALUES_TOO_LONG = 3,     // the substituted command would pass limit bytes
  VALUES_NOT_A_TOKEN = 4,  // a value inside a tag, outside quotes, that is no plain token
};

// Whether a value may stand inside a tag outside a quoted value, as a name
// or an unquoted attribute value does: one or more letters, digits, '_', '-',
// '.' and ':', which can add no attribute and end no tag.
bool values_is_token(std::string_view value);

// Substitutes a command's text into out: each ${NAME} becomes NAME's value
// with & < > " ' written as &amp; &lt; &gt; &quot; &apos;, each $${ becomes
// ${, every other byte is copied. A ${NAME} inside a tag (from a '<' to its
// '>') but outside a quoted value must have a value that is a plain token
// (values_is_token), else VALUES_NOT_A_TOKEN; in a quoted value and in the
// text between tags any value goes. At most limit bytes are written and no NUL
// is added; *out_len is the count written. On any outcome other than
// VALUES_DONE, *where is the offset in command of the '$' of the place at
// fault, or for VALUES_TOO_LONG of the place or byte that would pass the
// limit; the first fault in reading order is the one reported.
values_outcome values_substitute(const values_table& table, std::string_view command, char* out,
                                 size_t limit, size_t* out_len, size_t* where);
