// The words of the reply that refused a command, read from the reply as its
// record shows it: secrets masked, control bytes escaped, each word cut.
#include "board_reply.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "globals.h"
#include "mask.h"

namespace {

reply_words kept;

void reset_kept() {
  kept = reply_words();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a UTF-8 character may begin: any byte but a continuation byte.
bool starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

// The bytes a UTF-8 character takes, from its first byte.
size_t character_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Drops the last character of text when the text ends inside it.
void drop_cut_character(std::string* text) {
  size_t lead = text->size();
  while (lead > 0 && !starts_character((*text)[lead - 1])) lead--;
  if (lead == 0) return;
  lead--;
  if (text->size() - lead < character_length(static_cast<unsigned char>((*text)[lead]))) {
    text->resize(lead);
  }
}

// The status field as the status check reads it, from the masked text: up
// to four characters ten places after the 'S' of its first STATUS.
std::string status_field_of(std::string_view masked) {
  size_t status = masked.find("STATUS");
  if (status == std::string_view::npos) return "********";
  size_t start = status + 10;
  return start < masked.size() ? std::string(masked.substr(start, 4)) : std::string();
}

}  // namespace

bool reply_attribute(std::string_view text, std::string_view name, std::string* value) {
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    // The name must start an attribute: ERRMESSAGE= is not MESSAGE.
    if (at > 0 && !is_blank(text[at - 1])) continue;
    size_t p = at + name.size();
    while (p < text.size() && is_blank(text[p])) p++;
    if (p >= text.size() || text[p] != '=') continue;
    p++;
    while (p < text.size() && is_blank(text[p])) p++;
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
      size_t end = text.find(text[p], p + 1);
      if (end == std::string_view::npos) end = text.size();
      value->assign(text.substr(p + 1, end - p - 1));
      return true;
    }
    size_t end = p;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '/' && text[end] != '>') end++;
    value->assign(text.substr(p, end - p));
    return true;
  }
  return false;
}

std::string shown_reply_word(std::string_view word) {
  std::string shown;
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    size_t before = shown.size();
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", u);
      shown += escaped;
    } else {
      shown += c;
    }
    if (shown.size() > REPLY_WORD_MAX) {
      // An escape is added whole or not at all; a character is never cut.
      shown.resize(before);
      drop_cut_character(&shown);
      break;
    }
  }
  return shown;
}

reply_words read_reply_words(const char* text, size_t len, reply_edges edges) {
  // The masked copy is of a NUL-ended text: the reply ends at its first NUL.
  std::string plain(text, strnlen(text, len));
  std::string room(masked_size(plain.size()), '\0');
  std::string_view masked = mask_reply_secrets(plain.c_str(), edges, room.data(), room.size());
  reply_words words;
  words.seen = true;
  std::string value;
  if (!reply_attribute(masked, "STATUS", &value)) value = status_field_of(masked);
  words.status = shown_reply_word(value);
  if (reply_attribute(masked, "MESSAGE", &value)) {
    words.has_message = true;
    words.message = shown_reply_word(value);
  }
  // The copies may have held what the board echoed of a secret.
  OPENSSL_cleanse(value.data(), value.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(room.data(), room.size());
  return words;
}

void note_refusing_reply(const char* text, size_t len, reply_edges edges) {
  if (kept.seen) return;
  add_run_state_reset(reset_kept);
  kept = read_reply_words(text, len, edges);
}

const reply_words& refusing_reply() {
  return kept;
}
