// The board's own words: the STATUS value and the MESSAGE of the reply that
// refused a command, kept for the run's result as the records show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest text kept of either word, in bytes, once shown.
constexpr size_t REPLY_WORD_MAX = 200;

// What a refusing reply said.
struct reply_words {
  bool seen = false;         // a reply refused a command in this run
  std::string status;        // its STATUS value as written ("0x0023")
  bool has_message = false;  // the reply has a MESSAGE attribute
  std::string message;       // its value as written
};

// The value of the attribute name in a reply's text: after the first name
// followed by '=' (blanks around it allowed), the text between its quotes,
// or, unquoted, up to a blank, '/' or '>'. False when there is none.
bool reply_attribute(std::string_view text, std::string_view name, std::string* value);

// A word as the records show it: control bytes as \xhh, cut at
// REPLY_WORD_MAX bytes, never inside an escape or a UTF-8 character.
std::string shown_reply_word(std::string_view word);

// Reads the words of a reply text, masked as its record is; status_field is
// what the status check read, kept when the STATUS value has no form to read.
reply_words read_reply_words(const char* text, size_t len, const char* status_field);

// Keeps the words of the reply that refused a command: the first of the run.
void note_refusing_reply(const char* text, size_t len, const char* status_field);

// The words kept this run; seen is false when no reply refused a command.
const reply_words& refusing_reply();
