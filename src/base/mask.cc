// Hides secrets in the traffic records. QUARN commands and the board's
// replies are XML-like, and a record is read three ways, each of which may
// find something to hide: as the scanner cuts commands (its quoted strings,
// its comments between commands, and nothing else), as markup (tags, quoted
// values inside tags, comments and character data), and for PEM private key
// blocks wherever they stand. A byte that any reading hides is hidden, and so
// is every value the run remembers, wherever it stands: nothing that the
// scanner sends as one command, nor anything that the board reads as markup,
// escapes the masking because another reading sees it otherwise.
#include "mask.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a hidden stretch reads in the record.
constexpr char kMask[] = "********";
constexpr size_t kMaskLen = sizeof kMask - 1;

// The words that mark the name of a ${NAME} value as a credential's: those of
// an attribute, and the names operators give keys, tokens and SNMP communities.
constexpr const char* kCredentialValueWords[] = {"PASSWORD", "PASSPHRASE", "SECRET",
                                                 "KEY",      "TOKEN",      "COMMUNITY"};

// The marks of a text being shown, one a byte and one for its end.
constexpr unsigned char HIDDEN = 1;      // the byte is hidden
constexpr unsigned char EMPTY_HERE = 2;  // an empty value stands just before the byte

// Stands for no position.
constexpr size_t kNone = static_cast<size_t>(-1);

// The words of VELTRAX_MASK, in upper case.
std::vector<std::string> mask_words;

// The values no record may show, longest first, and the bytes they begin with.
std::vector<std::string> remembered_values;
bool remembered_first[256];

// The last bytes of the board's reply records read so far, one fewer than the
// longest value remembered: enough to tell where a value that a record began
// goes on in the next.
std::string reply_tail;

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The bytes of names, looked up: the readings test nearly every byte they pass.
struct name_bytes {
  bool is[256];
};

constexpr name_bytes make_name_bytes() {
  name_bytes t{};
  for (int c = 0; c < 256; c++) {
    t.is[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
  }
  return t;
}

constexpr name_bytes kNameBytes = make_name_bytes();

inline bool is_name_char(char c) {
  return kNameBytes.is[static_cast<unsigned char>(c)];
}

// The scanner's six whitespace bytes.
bool is_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

// Whether the n bytes at p are the upper-case word w of n bytes, in any case.
bool same_word(const char* p, const char* w, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (upper(p[i]) != w[i]) return false;
  }
  return true;
}

// Whether the n bytes at a and at b are the same, in any case.
bool same_text(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Whether the name of n bytes at p contains the upper-case word w of wn bytes.
bool contains_word(const char* p, size_t n, const char* w, size_t wn) {
  for (size_t i = 0; i + wn <= n; i++) {
    if (same_word(p + i, w, wn)) return true;
  }
  return false;
}

bool is_part_break(char c) {
  return c == '_' || c == '-' || c == '.';
}

// Whether KEY stands at p[i] as a whole part of the name of n bytes at p
// (parts split at '_', '-' and '.').
bool key_part_at(const char* p, size_t n, size_t i) {
  return i + 3 <= n && same_word(p + i, "KEY", 3) && (i == 0 || is_part_break(p[i - 1])) &&
         (i + 3 == n || is_part_break(p[i + 3]));
}

// Whether the upper-case word w of wn bytes stands at p, left bytes from the
// name's end, in any case.
bool word_at(const char* p, size_t left, const char* w, size_t wn) {
  return wn <= left && same_word(p, w, wn);
}

// Whether one of the words that mark a name as a secret's begins at p:
// PASSWORD, PASSWD, PASSPHRASE, SECRET, TOKEN, COMMUNITY or CREDENTIAL. A
// name is looked at this way byte by byte, so the words go by their first
// letter.
bool secret_word_at(const char* p, size_t left) {
  switch (upper(*p)) {
    case 'P':
      return word_at(p, left, "PASSWORD", 8) || word_at(p, left, "PASSWD", 6) ||
             word_at(p, left, "PASSPHRASE", 10);
    case 'S':
      return word_at(p, left, "SECRET", 6);
    case 'T':
      return word_at(p, left, "TOKEN", 5);
    case 'C':
      return word_at(p, left, "COMMUNITY", 9) || word_at(p, left, "CREDENTIAL", 10);
    default:
      return false;
  }
}

// A byte's bit in a set of letters: bit (c & 31), the same for a letter in
// either case (a digit shares its bit with a letter).
inline uint32_t letter_bit(char c) {
  return uint32_t{1} << (static_cast<unsigned char>(c) & 31);
}

constexpr uint32_t letters_of(const char* w) {
  uint32_t set = 0;
  for (; *w != '\0'; w++) set |= uint32_t{1} << (*w & 31);
  return set;
}

// The letters of each word of a secret's name (PASSWORD holds PASSWD's).
constexpr uint32_t kPasswd = letters_of("PASSWD");
constexpr uint32_t kPassphrase = letters_of("PASSPHRASE");
constexpr uint32_t kSecret = letters_of("SECRET");
constexpr uint32_t kToken = letters_of("TOKEN");
constexpr uint32_t kCommunity = letters_of("COMMUNITY");
constexpr uint32_t kCredential = letters_of("CREDENTIAL");
constexpr uint32_t kKey = letters_of("KEY");

// The letters of each word of VELTRAX_MASK.
std::vector<uint32_t> mask_word_letters;

inline bool holds(uint32_t set, uint32_t word) {
  return (set & word) == word;
}

// Whether a name whose letters are set may hold a word of a secret's name: a
// name that lacks a letter of every word holds none, and nearly every name is
// passed over on that count alone.
inline bool may_name_secret(uint32_t set) {
  if (holds(set, kPasswd) || holds(set, kPassphrase) || holds(set, kSecret) || holds(set, kToken) ||
      holds(set, kCommunity) || holds(set, kCredential) || holds(set, kKey)) {
    return true;
  }
  if (mask_word_letters.empty()) return false;
  for (uint32_t word : mask_word_letters) {
    if (holds(set, word)) return true;
  }
  return false;
}

// For each byte, the bytes that may follow it at the start of a word of a
// secret's name (PA, SE, TO, CO, CR and KE, in any case): bit (c & 31) for
// each such c, which is the same for a letter in either case. The words are
// compared with a text only where both bytes fit, and a byte that begins no
// word (nearly every byte) costs one look-up.
struct word_starts {
  uint32_t follows[256];
};

constexpr word_starts make_word_starts() {
  word_starts t{};
  const char* const starts[] = {"PA", "SE", "TO", "CO", "CR", "KE"};
  for (const char* w : starts) {
    uint32_t next = uint32_t{1} << (w[1] & 31);
    t.follows[static_cast<unsigned char>(w[0])] |= next;
    t.follows[static_cast<unsigned char>(w[0] - 'A' + 'a')] |= next;
  }
  return t;
}

constexpr word_starts kWordStarts = make_word_starts();

// Whether the two bytes at p may begin a word of a secret's name.
inline bool begins_word(const char* p) {
  uint32_t follows = kWordStarts.follows[static_cast<unsigned char>(p[0])];
  return follows != 0 && ((follows >> (static_cast<unsigned char>(p[1]) & 31)) & 1) != 0;
}

// Whether the name of n bytes at p holds a word of a secret's name; asked
// once its letters have passed may_name_secret.
bool holds_secret_word(const char* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i++) {
    if (!begins_word(p + i)) continue;
    if (secret_word_at(p + i, n - i) || key_part_at(p, n, i)) return true;
  }
  for (const std::string& w : mask_words) {
    if (contains_word(p, n, w.data(), w.size())) return true;
  }
  return false;
}

bool names_secret(const char* p, size_t n) {
  uint32_t set = 0;
  for (size_t i = 0; i < n; i++) set |= letter_bit(p[i]);
  return may_name_secret(set) && holds_secret_word(p, n);
}

bool is_value_name(const char* p, size_t n) {
  return n == 5 && same_word(p, "VALUE", 5);
}

void wipe(std::string* s) {
  OPENSSL_cleanse(s->data(), s->capacity());
  s->clear();
}

// Writes the character of code point c as UTF-8 into out; its byte count.
size_t put_utf8(unsigned long c, char out[4]) {
  auto byte = [](unsigned long b) { return static_cast<char>(static_cast<unsigned char>(b)); };
  if (c < 0x80) {
    out[0] = byte(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = byte(0xC0 | (c >> 6));
    out[1] = byte(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = byte(0xE0 | (c >> 12));
    out[1] = byte(0x80 | ((c >> 6) & 0x3F));
    out[2] = byte(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (c >> 18));
  out[1] = byte(0x80 | ((c >> 12) & 0x3F));
  out[2] = byte(0x80 | ((c >> 6) & 0x3F));
  out[3] = byte(0x80 | (c & 0x3F));
  return 4;
}

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the reference of markup that begins at t[i] (a '&') as a board that
// parses the text reads it: one of the five named entities (&amp; &lt; &gt;
// &quot; &apos;), or a decimal (&#115;) or hexadecimal (&#x73;) character
// reference, whose character is written as UTF-8 (any code point from 1 to
// 0x10FFFF but the surrogates). Returns the reference's length, 0 when none
// stands there; out gets its character's bytes and *count their number.
size_t read_reference(const char* t, size_t n, size_t i, char out[4], size_t* count) {
  static const struct {
    const char* text;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  if (i + 1 < n && t[i + 1] == '#') {
    size_t j = i + 2;
    bool hex = j < n && (t[j] == 'x' || t[j] == 'X');
    if (hex) j++;
    size_t digits = j;
    unsigned long c = 0;
    for (; j < n; j++) {
      int d = hex ? hex_digit(t[j]) : (t[j] >= '0' && t[j] <= '9' ? t[j] - '0' : -1);
      if (d < 0) break;
      c = c * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      // Past the last code point: no character, however many digits follow.
      if (c > 0x10FFFF) return 0;
    }
    if (j == digits || j >= n || t[j] != ';') return 0;
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *count = put_utf8(c, out);
    return j + 1 - i;
  }
  for (const auto& e : kEntities) {
    size_t len = strlen(e.text);
    if (len <= n - i && memcmp(t + i, e.text, len) == 0) {
      out[0] = e.c;
      *count = 1;
      return len;
    }
  }
  return 0;
}

// The value with its references of markup read (read_reference), as a board
// that parses the command has it.
std::string read_entities(std::string_view value) {
  // Read, a value never grows: one room, no copy left behind by a larger one.
  std::string plain;
  plain.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    char bytes[4];
    size_t count = 0;
    size_t len = value[i] == '&' ? read_reference(value.data(), value.size(), i, bytes, &count) : 0;
    if (len == 0) {
      plain.push_back(value[i++]);
      continue;
    }
    plain.append(bytes, count);
    OPENSSL_cleanse(bytes, sizeof bytes);
    i += len;
  }
  return plain;
}

// Where the readings put what they find to hide: the marks of a text being
// shown, or, for a text sent to the board, the remembered values.
struct hiding {
  const char* t;
  size_t n;
  unsigned char* marks;  // null: remember each stretch found instead
  bool found;
};

void remember_secret(std::string_view value) {
  mask_remember_value(value);
  if (value.find('&') == std::string_view::npos) return;
  std::string plain = read_entities(value);
  mask_remember_value(plain);
  wipe(&plain);
}

// Hides the bytes from begin to end (exclusive); an empty stretch still
// shows the mask where it stands.
void hide(hiding& h, size_t begin, size_t end) {
  h.found = true;
  if (h.marks == nullptr) {
    if (end > begin) remember_secret(std::string_view(h.t + begin, end - begin));
    return;
  }
  if (begin == end) h.marks[begin] |= EMPTY_HERE;
  for (size_t i = begin; i < end; i++) h.marks[i] |= HIDDEN;
}

size_t find_byte(const char* t, size_t n, size_t i, char c) {
  const void* p = i < n ? memchr(t + i, c, n - i) : nullptr;
  return p ? static_cast<size_t>(static_cast<const char*>(p) - t) : n;
}

size_t skip_name(const char* t, size_t n, size_t i) {
  while (i < n && is_name_char(t[i])) i++;
  return i;
}

size_t skip_blanks(const char* t, size_t n, size_t i) {
  while (i < n && is_blank(t[i])) i++;
  return i;
}

bool starts_with(const char* t, size_t n, size_t i, const char* s) {
  size_t len = strlen(s);
  return len <= n - i && memcmp(t + i, s, len) == 0;
}

// Hides the content of the element whose name is the name_len bytes at name,
// from `from` up to its end tag ("</" and the name, in any case) or the end
// of the text. The reading goes on inside the content.
void hide_content(hiding& h, size_t from, size_t name, size_t name_len) {
  const char* t = h.t;
  size_t n = h.n;
  size_t end = from;
  while (end < n) {
    end = find_byte(t, n, end, '<');
    if (end + 2 + name_len <= n && t[end + 1] == '/' &&
        same_text(t + end + 2, t + name, name_len) &&
        (end + 2 + name_len == n || !is_name_char(t[end + 2 + name_len]))) {
      break;
    }
    if (end < n) end++;
  }
  if (end > n) end = n;
  if (end > from) hide(h, from, end);
}

// ---- The commands, as the scanner cuts them: from a '<' to the first "/>"
// outside its quoted strings, whatever stands between.

// Where the scanner's comment ends: after the first run of '-' that a '>'
// follows (the opener's own dashes do not count).
size_t after_scanner_comment(const char* t, size_t n, size_t i) {
  while (i < n) {
    if (t[i] != '-') {
      i++;
      continue;
    }
    while (i < n && t[i] == '-') i++;
    if (i < n && t[i] == '>') return i + 1;
  }
  return n;
}

size_t after_string(const char* t, size_t n, size_t i) {
  size_t close = find_byte(t, n, i + 1, t[i]);
  return close < n ? close + 1 : n;
}

// The byte after the command's '<' and after a '/' in a command is plain: a
// quote there opens no string, a '/' there starts no end test.
size_t skip_plain(const char* t, size_t n, size_t i) {
  return i < n && (is_quote(t[i]) || t[i] == '/') ? i + 1 : i;
}

// Reads the value that follows "name=" at i (blanks skipped) and hides it when
// secret; returns the index after it. A quoted value runs to its closing
// quote, a bare one to a blank, '<', '>', a quote or the end of the command;
// a secret bare value that runs into a quote is hidden up to the quote that
// closes it as well.
size_t take_command_value(hiding& h, size_t i, bool secret) {
  const char* t = h.t;
  size_t n = h.n;
  if (i >= n) return n;
  if (is_quote(t[i])) {
    size_t close = find_byte(t, n, i + 1, t[i]);
    if (secret) hide(h, i + 1, close);
    return close < n ? close + 1 : n;
  }
  size_t begin = i;
  while (i < n) {
    char c = t[i];
    if (is_blank(c) || c == '<' || c == '>' || is_quote(c)) break;
    if (c == '/') {
      if (i + 1 < n && t[i + 1] == '>') break;
      i = skip_plain(t, n, i + 1);
      continue;
    }
    i++;
  }
  if (!secret || i == begin) return i;
  size_t end = i;
  if (i < n && is_quote(t[i])) {
    end = find_byte(t, n, i + 1, t[i]);
    i = end < n ? end + 1 : n;
  }
  hide(h, begin, end);
  return i;
}

// The element whose tag a command's '<' opened last.
struct command_element {
  size_t tag;   // index of its '<'
  size_t name;  // its name
  size_t name_len;
  bool secret;  // a start tag (not "</", "<?" or "<!") of a secret's name
};

// Whether the name at `name` is that of the element whose tag opens at tag:
// right after its '<', or after its "</", "<?" or "<!".
bool names_element(const char* t, size_t tag, size_t name) {
  if (name == tag + 1) return true;
  char before = t[tag + 1];
  return name == tag + 2 && (before == '/' || before == '?' || before == '!');
}

// Reads one command from its '<' at i; returns the index after its "/>", or
// the end of the text.
size_t read_command(hiding& h, size_t i) {
  const char* t = h.t;
  size_t n = h.n;
  command_element e = {kNone, 0, 0, false};
  size_t tag = i;  // the '<' of the tag being read; kNone outside tags
  i = skip_plain(t, n, i + 1);
  while (i < n) {
    char c = t[i];
    if (is_quote(c)) {
      i = after_string(t, n, i);
    } else if (c == '/') {
      if (i + 1 < n && t[i + 1] == '>') return i + 2;
      i = skip_plain(t, n, i + 1);
    } else if (c == '<') {
      tag = i++;
    } else if (c == '>') {
      if (tag != kNone && e.tag == tag && e.secret && t[i - 1] != '/') {
        hide_content(h, i + 1, e.name, e.name_len);
      }
      tag = kNone;
      i++;
    } else if (is_name_char(c)) {
      size_t name = i;
      i = skip_name(t, n, i);
      if (tag != kNone && names_element(t, tag, name)) {
        bool start = name == tag + 1;
        e = {tag, name, i - name, start && names_secret(t + name, i - name)};
      }
      size_t eq = skip_blanks(t, n, i);
      if (eq >= n || t[eq] != '=') continue;
      bool secret =
          names_secret(t + name, i - name) || (e.secret && is_value_name(t + name, i - name));
      i = take_command_value(h, skip_blanks(t, n, eq + 1), secret);
    } else {
      i++;
    }
  }
  return n;
}

void hide_in_commands(hiding& h) {
  size_t i = 0;
  while (i < h.n) {
    if (h.t[i] != '<') {
      i++;
    } else if (starts_with(h.t, h.n, i, "<!--")) {
      i = after_scanner_comment(h.t, h.n, i + 4);
    } else {
      i = read_command(h, i);
    }
  }
}

// ---- The markup: tags from '<' to '>', quoted values inside tags, text
// between tags, comments and character data.

// Skips "<!--...-->" or "<![CDATA[...]]>" from i (just after the opener);
// returns the index after it, or the end of the text.
size_t skip_until(const char* t, size_t n, size_t i, const char* closer) {
  size_t len = strlen(closer);
  const void* p = i < n ? memmem(t + i, n - i, closer, len) : nullptr;
  return p ? static_cast<size_t>(static_cast<const char*>(p) - t) + len : n;
}

// Whether the byte after a '<' makes it the start of a tag.
bool opens_tag(char c) {
  return is_name_char(c) || c == '/' || c == '?' || c == '!';
}

// Reads the value that follows "name=" at i (blanks skipped) and hides it when
// secret; returns the index after it. A quoted value runs to its closing quote
// or the end of the text; a bare one to a blank, '>' or "/>".
size_t take_markup_value(hiding& h, size_t i, bool secret) {
  const char* t = h.t;
  size_t n = h.n;
  if (i < n && is_quote(t[i])) {
    size_t close = find_byte(t, n, i + 1, t[i]);
    if (secret) hide(h, i + 1, close);
    return close < n ? close + 1 : n;
  }
  size_t begin = i;
  while (i < n && !is_blank(t[i]) && t[i] != '>' &&
         !(t[i] == '/' && i + 1 < n && t[i + 1] == '>')) {
    i++;
  }
  if (secret && i > begin) hide(h, begin, i);
  return i;
}

// Reads one tag from just after its '<' to just after its '>' (or the end of
// the text, or the '<' of a tag that follows an unclosed one); returns the
// index where the text goes on. The content of a secret element is hidden.
size_t take_tag(hiding& h, size_t i) {
  const char* t = h.t;
  size_t n = h.n;
  bool start = true;
  if (t[i] == '/' || t[i] == '?' || t[i] == '!') {
    start = false;
    i++;
  }
  size_t name = i;
  i = skip_name(t, n, i);
  size_t name_len = i - name;
  bool secret_element = names_secret(t + name, name_len);
  while (i < n) {
    char c = t[i];
    if (c == '<') return i;
    if (c == '>') {
      if (start && secret_element && t[i - 1] != '/') hide_content(h, i + 1, name, name_len);
      return i + 1;
    }
    if (is_quote(c)) {
      // A quoted text without a name before it: skipped whole all the same.
      i = take_markup_value(h, i, false);
    } else if (is_name_char(c)) {
      size_t attr = i;
      i = skip_name(t, n, i);
      size_t attr_end = i;
      size_t after = skip_blanks(t, n, i);
      if (after >= n || t[after] != '=') continue;
      i = skip_blanks(t, n, after + 1);
      bool secret = names_secret(t + attr, attr_end - attr) ||
                    (secret_element && is_value_name(t + attr, attr_end - attr));
      i = take_markup_value(h, i, secret);
    } else {
      i++;
    }
  }
  return n;
}

void hide_in_markup(hiding& h) {
  size_t i = 0;
  while (i < h.n) {
    if (h.t[i] != '<' || i + 1 >= h.n || !opens_tag(h.t[i + 1])) {
      // Text between tags, or a '<' that begins no tag ("1 < 2").
      i++;
    } else if (starts_with(h.t, h.n, i, "<!--")) {
      i = skip_until(h.t, h.n, i + 4, "-->");
    } else if (starts_with(h.t, h.n, i, "<![CDATA[")) {
      i = skip_until(h.t, h.n, i + 9, "]]>");
    } else {
      i = take_tag(h, i + 1);
    }
  }
}

// ---- PEM private key blocks: "-----BEGIN ...PRIVATE KEY-----", the body,
// "-----END ...-----".

// The index of the next "-----" followed by word (in any case) from i, or
// kNone. A '-' is rare in a command, and a search for one byte is the fastest.
size_t find_pem_line(const char* t, size_t n, size_t i, const char* word) {
  size_t len = strlen(word);
  for (size_t at = find_byte(t, n, i, '-'); at < n; at = find_byte(t, n, at + 1, '-')) {
    if (starts_with(t, n, at, "-----") && at + 5 + len <= n && same_word(t + at + 5, word, len)) {
      return at;
    }
  }
  return kNone;
}

// Where the BEGIN line at `at` ends, just after its closing "-----", when its
// label names a private key; kNone otherwise.
size_t after_private_key_begin(const char* t, size_t n, size_t at) {
  size_t label = at + 11;  // "-----BEGIN "
  size_t i = label;
  while (i < n && t[i] != '-' && t[i] != '\r' && t[i] != '\n') i++;
  if (!starts_with(t, n, i, "-----")) return kNone;
  if (i - label < 11 || !same_word(t + i - 11, "PRIVATE KEY", 11)) return kNone;
  return i + 5;
}

size_t after_line_break(const char* t, size_t n, size_t i) {
  if (i < n && t[i] == '\r') i++;
  if (i < n && t[i] == '\n') i++;
  return i;
}

size_t before_line_break(const char* t, size_t begin, size_t i) {
  if (i > begin && t[i - 1] == '\n') i--;
  if (i > begin && t[i - 1] == '\r') i--;
  return i;
}

void hide_private_keys(hiding& h) {
  const char* t = h.t;
  size_t n = h.n;
  size_t i = 0;
  for (;;) {
    size_t at = find_pem_line(t, n, i, "BEGIN ");
    if (at == kNone) return;
    size_t after = after_private_key_begin(t, n, at);
    if (after == kNone) {
      i = at + 5;
      continue;
    }
    size_t body = after_line_break(t, n, after);
    size_t end = find_pem_line(t, n, body, "END");
    if (end == kNone) {
      hide(h, body, n);
      return;
    }
    hide(h, body, before_line_break(t, body, end));
    i = end + 5;
  }
}

// ---- The values the run remembers, wherever they stand.

void hide_remembered(hiding& h) {
  if (remembered_values.empty()) return;
  for (size_t i = 0; i < h.n; i++) {
    if (!remembered_first[static_cast<unsigned char>(h.t[i])]) continue;
    for (const std::string& v : remembered_values) {
      if (v.size() <= h.n - i && memcmp(h.t + i, v.data(), v.size()) == 0) {
        // The longest value that begins here covers every shorter one.
        hide(h, i, i + v.size());
        break;
      }
    }
  }
}

// The values the run remembers, in the text as a board reads it: with its
// references of markup read, so that "&#115;3cret" or "s&#x33;cret" shows as
// little of s3cret as s3cret itself does. A value found there hides the whole
// of every reference it is read from.
void hide_remembered_read(hiding& h) {
  if (remembered_values.empty() || memchr(h.t, '&', h.n) == nullptr) return;
  // The text as read, and the stretch of the text each of its bytes is read
  // from; kept from one record to the next, the bytes wiped after each.
  static std::string plain;
  static std::vector<size_t> from;
  static std::vector<size_t> to;
  plain.clear();
  plain.reserve(h.n);
  from.clear();
  to.clear();
  for (size_t i = 0; i < h.n;) {
    char bytes[4] = {h.t[i]};
    size_t count = 1;
    size_t len = h.t[i] == '&' ? read_reference(h.t, h.n, i, bytes, &count) : 0;
    if (len == 0) {
      len = 1;
      count = 1;
    }
    for (size_t k = 0; k < count; k++) {
      plain.push_back(bytes[k]);
      from.push_back(i);
      to.push_back(i + len);
    }
    i += len;
  }
  size_t n = plain.size();
  for (size_t i = 0; i < n; i++) {
    if (!remembered_first[static_cast<unsigned char>(plain[i])]) continue;
    for (const std::string& v : remembered_values) {
      if (v.size() <= n - i && memcmp(plain.data() + i, v.data(), v.size()) == 0) {
        hide(h, from[i], to[i + v.size() - 1]);
        break;
      }
    }
  }
  OPENSSL_cleanse(plain.data(), plain.capacity());
}

// Whether the text may hold a secret of its own: every secret stands where a
// name of a secret's names it, and a private key's BEGIN line holds KEY, so a
// text that holds none of their words anywhere (nearly every command) holds
// none. The words are compared only where their first two bytes stand.
bool may_hold_secret(const char* t, size_t n) {
  for (size_t i = 0; i + 1 < n; i++) {
    if (!begins_word(t + i)) continue;
    if (secret_word_at(t + i, n - i) || word_at(t + i, n - i, "KEY", 3)) return true;
  }
  for (const std::string& w : mask_words) {
    if (contains_word(t, n, w.data(), w.size())) return true;
  }
  return false;
}

// Every reading of the text but the remembered values.
void hide_secrets(hiding& h) {
  if (!may_hold_secret(h.t, h.n)) return;
  hide_in_commands(h);
  hide_in_markup(h);
  hide_private_keys(h);
}

// Appends the n bytes at p to out, as far as its room goes.
struct shown_text {
  char* out;
  size_t room;  // bytes out may still take, its NUL not counted
  size_t len;
};

void put(shown_text& s, const char* p, size_t n) {
  if (n > s.room) n = s.room;
  memcpy(s.out + s.len, p, n);
  s.len += n;
  s.room -= n;
}

}  // namespace

void mask_read_words(const char* setting) {
  mask_words.clear();
  mask_word_letters.clear();
  if (setting == nullptr) return;
  const char* p = setting;
  for (;;) {
    const char* comma = strchr(p, ',');
    const char* end = comma ? comma : p + strlen(p);
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    const char* last = end;
    while (last > p && (last[-1] == ' ' || last[-1] == '\t')) last--;
    if (last > p) {
      std::string word;
      for (const char* q = p; q < last; q++) word.push_back(upper(*q));
      uint32_t set = 0;
      for (char c : word) set |= letter_bit(c);
      mask_word_letters.push_back(set);
      mask_words.push_back(word);
    }
    if (comma == nullptr) return;
    p = comma + 1;
  }
}

bool mask_names_secret(std::string_view name) {
  return names_secret(name.data(), name.size());
}

namespace {

// Marks what every reading hides in the text of n bytes; the marks are
// short_marks for a text that fits in the working buffer, else long_marks.
// Null when nothing is hidden.
const unsigned char* mark_secrets(const char* text, size_t n, reply_edges edges,
                                  std::vector<unsigned char>* long_marks) {
  static unsigned char short_marks[BUFFER_SIZE + 1];
  unsigned char* marks = short_marks;
  if (n < sizeof short_marks) {
    memset(marks, 0, n + 1);
  } else {
    long_marks->assign(n + 1, 0);
    marks = long_marks->data();
  }
  hiding h = {text, n, marks, false};
  hide_secrets(h);
  hide_remembered(h);
  hide_remembered_read(h);
  // The parts of values that the record shares with the records around it.
  size_t head = edges.head < n ? edges.head : n;
  if (head > 0) hide(h, 0, head);
  size_t tail_end = edges.tail_end < n ? edges.tail_end : n;
  if (edges.tail_begin < tail_end) hide(h, edges.tail_begin, tail_end);
  return h.found ? marks : nullptr;
}

// Writes the text of n bytes as shown, its marked stretches as masks, into
// s; with whole_masks, it stops before a mask that s has no room for, so that
// a text cut short never ends inside a mask.
void write_shown(const char* text, size_t n, const unsigned char* marks, shown_text& s,
                 bool whole_masks) {
  size_t i = 0;
  for (;;) {
    if (marks[i] & (HIDDEN | EMPTY_HERE)) {
      if (whole_masks && s.room < kMaskLen) return;
      put(s, kMask, kMaskLen);
      while (i < n && (marks[i] & HIDDEN)) i++;
    }
    if (i >= n) return;
    size_t run = i++;
    while (i < n && marks[i] == 0) i++;
    put(s, text + run, i - run);
  }
}

}  // namespace

const char* mask_secrets(const char* text, char* out, size_t out_size) {
  return mask_reply_secrets(text, {0, 0, 0}, out, out_size);
}

const char* mask_reply_secrets(const char* text, reply_edges edges, char* out, size_t out_size) {
  static char empty[1];
  if (out_size == 0) {
    empty[0] = '\0';
    out = empty;
    out_size = 1;
  }
  size_t n = strlen(text);
  std::vector<unsigned char> long_marks;
  const unsigned char* marks = mark_secrets(text, n, edges, &long_marks);
  if (marks == nullptr) return text;
  shown_text s = {out, out_size - 1, 0};
  write_shown(text, n, marks, s, false);
  out[s.len] = '\0';
  return out;
}

void mask_excerpt(const char* text, size_t n, char* out, size_t most) {
  std::vector<unsigned char> long_marks;
  const unsigned char* marks = mark_secrets(text, n, {0, 0, 0}, &long_marks);
  shown_text s = {out, most, 0};
  if (marks == nullptr) {
    put(s, text, n);
  } else {
    write_shown(text, n, marks, s, true);
  }
  out[s.len] = '\0';
}

reply_edges mask_reply_record(const char* record, size_t len) {
  reply_edges edges = {0, 0, 0};
  if (remembered_values.empty()) return edges;
  std::string_view r(record, len);
  std::string_view before(reply_tail);
  for (const std::string& v : remembered_values) {
    std::string_view value(v);
    // Only where the value's first byte stands can one of its starts begin.
    // A start of it that ends the records before, and whose rest this one
    // goes on with: as much of the rest as the record holds is its head.
    size_t from = before.size() >= value.size() ? before.size() - value.size() + 1 : 0;
    for (size_t q = before.find(value[0], from); q != std::string_view::npos;
         q = before.find(value[0], q + 1)) {
      std::string_view start = before.substr(q);
      if (value.substr(0, start.size()) != start) continue;
      std::string_view rest = value.substr(start.size());
      size_t shared = rest.size() < len ? rest.size() : len;
      if (r.substr(0, shared) == rest.substr(0, shared) && shared > edges.head) edges.head = shared;
    }
    // A start of the value that ends this record, which a later one may end:
    // the longest one.
    from = len >= value.size() ? len - value.size() + 1 : 0;
    for (size_t p = r.find(value[0], from); p != std::string_view::npos;
         p = r.find(value[0], p + 1)) {
      std::string_view end = r.substr(p);
      if (value.substr(0, end.size()) != end) continue;
      if (edges.tail_end == 0 || p < edges.tail_begin) edges.tail_begin = p;
      edges.tail_end = len;
      break;
    }
  }
  // What the next record may go on from: the last bytes of all read so far.
  size_t keep = remembered_values.front().size() - 1;
  std::string joined;
  joined.reserve(reply_tail.size() + len);
  joined.append(reply_tail).append(r);
  if (joined.size() > keep) joined.erase(0, joined.size() - keep);
  wipe(&reply_tail);
  reply_tail.swap(joined);
  wipe(&joined);
  return edges;
}

bool mask_names_credential(std::string_view name) {
  for (const char* w : kCredentialValueWords) {
    if (contains_word(name.data(), name.size(), w, strlen(w))) return true;
  }
  return mask_names_secret(name);
}

void mask_remember_value(std::string_view value) {
  if (value.empty()) return;
  auto at = remembered_values.begin();
  while (at != remembered_values.end() && at->size() >= value.size()) {
    if (*at == value) return;
    ++at;
  }
  size_t index = static_cast<size_t>(at - remembered_values.begin());
  if (remembered_values.size() == remembered_values.capacity()) {
    // A larger array would leave copies of the short values (kept inside
    // their strings) in the memory given back: copy them over and wipe them.
    std::vector<std::string> larger;
    larger.reserve(2 * remembered_values.size() + 8);
    for (const std::string& v : remembered_values) larger.push_back(v);
    for (std::string& v : remembered_values) wipe(&v);
    remembered_values.swap(larger);
  }
  remembered_values.emplace(remembered_values.begin() + static_cast<std::ptrdiff_t>(index), value);
  remembered_first[static_cast<unsigned char>(value[0])] = true;
}

void mask_remember_sent(const char* text, size_t len) {
  hiding h = {text, len, nullptr, false};
  hide_secrets(h);
}

void mask_forget_values() {
  wipe(&reply_tail);
  for (std::string& v : remembered_values) wipe(&v);
  remembered_values.clear();
  memset(remembered_first, 0, sizeof remembered_first);
}
