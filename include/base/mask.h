// Hiding credentials in the traffic records: the text shown on the console and
// in the log, never the bytes written to the board.
#pragma once

#include <cstddef>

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
