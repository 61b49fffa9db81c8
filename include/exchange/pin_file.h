// The pin file: the keys of the boards met before, one line "<board> <pin>"
// each, the board's name as given to the tool. Blank lines and lines that
// begin with '#' are ignored; the pin is what follows the line's last blank,
// so that a name may hold blanks.
#pragma once

#include <string>

// The outcome of looking a board up in the pin file.
enum pin_lookup {
  PIN_NOT_RECORDED = 0,  // no line for the board, or no pin file
  PIN_MATCHES = 1,       // a line of the board holds the pin looked for
  PIN_DIFFERS = 2,       // the board's lines hold other pins; the first is returned
  PIN_UNREADABLE = 3,    // the file exists but cannot be read, or cannot be written
};

// Looks board up in the pin file at path. Sets *recorded to the first pin of
// the board when none of its lines holds pin, and empties it when one does.
// On PIN_UNREADABLE *err gets the system's text of the reason.
pin_lookup pin_file_lookup(const std::string& path, const std::string& board,
                           const std::string& pin, std::string* recorded, std::string* err);

// Appends "<board> <pin>\n" to the pin file at path under an exclusive lock,
// creating the file (mode 0600) and its missing directories (mode 0700). The
// file is read again under the lock, so that a board recorded in the meantime
// is not recorded twice. Returns PIN_MATCHES when the file now holds pin for
// board, PIN_DIFFERS (with *recorded set) when another run recorded another
// pin for it first, PIN_UNREADABLE (with the reason in *err) when the file
// cannot be written.
pin_lookup pin_file_record(const std::string& path, const std::string& board,
                           const std::string& pin, std::string* recorded, std::string* err);

// Whether a board's name can begin a line of the pin file and be read back.
bool pin_file_can_record(const std::string& board);
