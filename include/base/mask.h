// Hiding credentials in the traffic records: the text shown on the console and
// in the log, never the bytes written to the board.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "globals.h"

// Room that mask_secrets needs for any text of at most n bytes: a masked value
// costs at least 7 bytes of text (a name of 5 or more, '=', a quote) and grows
// by at most 8, so the result holds at most 2n + 1 bytes and its NUL.
constexpr size_t masked_size(size_t n) {
  return 2 * n + 2;
}

// Room for the masked copy of any text that fits in the working buffer.
constexpr size_t MASKED_BUFFER_SIZE = masked_size(BUFFER_SIZE);

// Returns the text to show for a traffic record: the text itself when it holds
// nothing to hide (no copy is made), otherwise out, filled with a copy in which
// the value of every attribute whose name contains PASSWORD, PASSPHRASE or
// SECRET, and of every VALUE attribute of an element whose name contains one of
// them (names in any case), reads "********". A value without its closing
// quote is hidden to the end of the text. The copy is cut to out_size - 1
// bytes (masked_size(strlen(text)) is always enough); with out_size 0 the
// result is an empty text. Allocates nothing.
const char* mask_secrets(const char* text, char* out, size_t out_size);

// Whether a value of this name, from a values source, is a credential that no
// record may show: the name contains PASSWORD, PASSPHRASE, SECRET, KEY, TOKEN
// or COMMUNITY, in any case.
bool mask_names_credential(std::string_view name);

// Adds a credential's bytes to those that no record may show, for the rest of
// the run: a board that echoes them shows "********" in their place. An empty
// value is ignored.
void mask_remember_value(std::string_view value);

// Forgets every value added by mask_remember_value, wiping its bytes.
void mask_forget_values();

// Returns text with every remembered value in it read as "********", the
// longest value first where two begin at the same byte: text itself when it
// holds none (no copy is made), otherwise the data of out.
const char* mask_remembered(const char* text, std::string* out);
