// The board's own words: the STATUS value and the MESSAGE of the reply that
// refused a command, kept for the run's result as the records show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mask.h"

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

// Reads the words of a reply text, masked as its record is (with the edges
// that mask_reply_record found for it). A STATUS value with no form to read
// is the field that the status check reads (four characters ten places after
// the 'S' of STATUS), read in the masked text, so that it never shows what
// the masking hides: "********" when the masking hid that STATUS itself.
reply_words read_reply_words(const char* text, size_t len, reply_edges edges = {0, 0, 0});

// Keeps the words of the reply that refused a command: the first of the run.
void note_refusing_reply(const char* text, size_t len, reply_edges edges = {0, 0, 0});

// The words kept this run; seen is false when no reply refused a command.
const reply_words& refusing_reply();
