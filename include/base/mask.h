// Hiding secrets in the traffic records: the text shown on the console and in
// the log, never the bytes written to the board.
#pragma once

#include <cstddef>
#include <string_view>

#include "globals.h"

// Room that mask_secrets needs for any text of n bytes: every stretch hidden
// reads as 8 bytes, and two stretches are always apart by at least one byte
// shown, so the result holds at most 9n + 8 bytes and its NUL.
constexpr size_t masked_size(size_t n) {
  return 9 * n + 9;
}

// Room for the masked copy of any text that fits in the working buffer.
constexpr size_t MASKED_BUFFER_SIZE = masked_size(BUFFER_SIZE);

// Reads VELTRAX_MASK (setting; null or empty: no words): words separated by
// commas, blanks around a word ignored, that mark a name as a secret's as the
// built-in words do. Replaces the words read before.
void mask_read_words(const char* setting);

// Whether an attribute or an element of this name holds a secret: the name
// contains PASSWORD, PASSWD, PASSPHRASE, SECRET, TOKEN, COMMUNITY, CREDENTIAL
// or a word of VELTRAX_MASK, in any case, or has KEY, in any case, as a whole
// part (parts split at '_', '-' and '.': AUTH_KEY and KEY.DATA, not KEYBOARD).
bool mask_names_secret(std::string_view name);

// Returns the text to show for a traffic record: the text itself when it holds
// nothing to hide (no copy is made), otherwise out, filled with a copy in which
// these read "********":
// - the value of every attribute whose name is a secret's, and the VALUE of an
//   element whose name is one, wherever the scanner would find it inside a
//   command: quotes, comments, character data or a '<' inside the command
//   hide nothing; and wherever it stands as markup;
// - the text content of an element whose name is a secret's, up to its end tag;
// - the body of every PEM private key block, between its BEGIN and END lines;
// - every value the run remembers (mask_remember_value, mask_remember_sent),
//   as it stands and as the text reads with its references of markup read
//   (the five named entities, &#115; and &#x73;).
// Stretches that touch read as one mask; an empty quoted value reads as one
// too. A value, content or body without its end is hidden to the end of the
// text. The copy is cut to out_size - 1 bytes (masked_size(strlen(text)) is
// always enough); with out_size 0 the result is an empty text. Allocates
// nothing for a text that fits in the working buffer.
const char* mask_secrets(const char* text, char* out, size_t out_size);

// The stretches at the edges of a record of the board's reply that belong to
// a remembered value that the reply splits across its records: its first
// head bytes, and its bytes from tail_begin to tail_end (exclusive; none when
// they are equal).
struct reply_edges {
  size_t head;
  size_t tail_begin;
  size_t tail_end;
};

// Reads the record of len bytes that one read of the board's reply returned,
// after those read before it in the run: the bytes at its start that go on
// with a remembered value that the records before it began, and those at its
// end that begin one (a later record may end it; a record that lies wholly
// inside a value is its head). Keeps the record's last bytes for the next.
reply_edges mask_reply_record(const char* record, size_t len);

// mask_secrets for a record of the board's reply: the edges that
// mask_reply_record found are hidden too, so that a remembered value never
// shows in part across the records of one reply.
const char* mask_reply_secrets(const char* text, reply_edges edges, char* out, size_t out_size);

// Writes the first bytes of the text of n bytes (no NUL among them) into out
// (most + 1 bytes), as a record shows them and cut to at most most bytes: the
// secrets are masked first, then the text is cut, and never inside a mask,
// which goes whole or not at all. The excerpt ends with a NUL.
void mask_excerpt(const char* text, size_t n, char* out, size_t most);

// Whether a value of this name, from a values source, is a credential that no
// record may show: the name contains PASSWORD, PASSPHRASE, SECRET, KEY, TOKEN
// or COMMUNITY, in any case, or is a secret's name (mask_names_secret).
bool mask_names_credential(std::string_view name);

// Adds a credential's bytes to those that no record may show, for the rest of
// the run: a board that echoes them shows "********" in their place. An empty
// value is ignored.
void mask_remember_value(std::string_view value);

// Remembers every secret value of a text of len bytes written to the board
// (each stretch that mask_secrets would hide in it for its own sake), as
// written and with its references of markup read (the five named entities,
// decimal and hexadecimal character references), so that a later record shows
// "********" wherever the board quotes it.
void mask_remember_sent(const char* text, size_t len);

// Forgets every value remembered, wiping its bytes.
void mask_forget_values();
