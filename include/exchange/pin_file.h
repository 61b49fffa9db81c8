// The pin file: the keys of the boards met before, one line a board: the board
// and its pin, in two fields split by blanks or tabs. Leading blanks and tabs,
// and a carriage return before the line feed, are ignored; a line that is
// empty or begins with '#' says nothing, and a '#' after a blank or tab starts
// a comment. A board's lines are found by the board as the connection reaches
// it (board_pin_key), so that every spelling of one board names it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The longest line the file may hold, line feed not counted; a longer one is
// malformed.
constexpr size_t kPinLineMax = 4096;

// What one line of the file holds.
enum pin_line_kind {
  PIN_LINE_NOTHING = 0,   // blank, or a comment
  PIN_LINE_ENTRY = 1,     // a board and its pin
  PIN_LINE_MALFORMED = 2  // anything else
};

struct pin_line {
  pin_line_kind kind = PIN_LINE_NOTHING;
  // The first field as written; empty when the line has none.
  std::string board;
  // The first field as board_pin_key reads it; empty when it names no board.
  std::string board_key;
  // An entry's pin.
  std::string pin;
  // Why a malformed line is malformed, a phrase to follow "the line ...".
  const char* problem = nullptr;
};

// Reads one line of the file, its line feed taken off. too_long says that the
// line ran past kPinLineMax bytes and text holds only its beginning; such a
// line is malformed, and its first field is read when it ends within text.
pin_line read_pin_line(std::string_view text, bool too_long);

// Whether pin has the form of a pin: "sha256//" and the base64 of the 32
// bytes of a SHA-256 digest (52 characters).
bool pin_has_form(std::string_view pin);

// The outcome of looking a board up in the pin file.
enum pin_lookup {
  PIN_NOT_RECORDED = 0,  // no line for the board, or no pin file
  PIN_MATCHES = 1,       // a line of the board holds the pin looked for
  PIN_DIFFERS = 2,       // the board's lines hold other pins; the first is returned
  PIN_UNREADABLE = 3,    // the file exists but cannot be read, or cannot be written
  PIN_UNSAFE = 4,        // another user could change the file: it is not used
  PIN_MALFORMED = 5,     // a malformed line names the board
};

// A malformed line: its number, from 1, and why.
struct pin_fault {
  long line;
  const char* problem;
};

struct pin_file_result {
  pin_lookup found = PIN_NOT_RECORDED;
  // PIN_DIFFERS: the first pin recorded for the board.
  std::string recorded;
  // PIN_UNREADABLE: the system's reason. PIN_UNSAFE: what is refused and why,
  // as a clause ("the pin file F is refused: group or others can write it").
  std::string err;
  // PIN_MALFORMED: the first malformed line that names the board.
  long board_line = 0;
  // Every malformed line, in the file's order.
  std::vector<pin_fault> faults;
  // Whether the last byte read was a line feed, or nothing was read.
  bool ends_in_line_feed = true;
};

// Reads the pin lines of f, looking for board (a key of board_pin_key) with
// pin. A malformed line that names the board outweighs every other line of it.
pin_file_result pin_file_scan(FILE* f, const std::string& board, const std::string& pin);

// Looks board (a key of board_pin_key) up in the pin file at path. The file,
// followed through a symlink, must be a regular file, and neither it, nor the
// directory that path names it in, nor the directory that holds the file
// that a symlink leads to, may be writable by group or others or belong to
// another user than the caller or root (PIN_UNSAFE); a file that is not
// there records nothing.
pin_file_result pin_file_lookup(const std::string& path, const std::string& board,
                                const std::string& pin);

// Reads the pin file at path once, checked as pin_file_lookup checks it, into
// a read-only index that pin_file_lookup answers from for that path from then
// on, in this process and the processes forked from it: for runs in which the
// file cannot change (VELTRAX_TRUST=strict records no first use). Each
// lookup's answer is the one the file gave when it was read.
void pin_file_load_index(const std::string& path);

// Whether an index of the pin file at path is loaded.
bool pin_file_indexed(const std::string& path);

// Forgets the index; lookups read the file again.
void pin_file_drop_index();

// Appends "<board> <pin>\n" to the pin file at path under an exclusive lock,
// creating the file (mode 0600) and its missing directories (mode 0700), and
// checking the file and its directory as pin_file_lookup does. The file is
// read again under the lock, so that a board recorded in the meantime is not
// recorded twice. Returns PIN_MATCHES when the file now holds pin for board,
// PIN_DIFFERS (with recorded set) when another run recorded another pin for it
// first, PIN_MALFORMED when a malformed line names it, PIN_UNSAFE, or
// PIN_UNREADABLE (with the reason in err) when the file cannot be written.
pin_file_result pin_file_record(const std::string& path, const std::string& board,
                                const std::string& pin);

// Whether a board's key can be a line's first field and be read back as it.
bool pin_file_can_record(const std::string& board);
