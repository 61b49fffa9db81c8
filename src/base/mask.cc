// Hides credentials in the traffic records. QUARN commands and the board's
// replies are XML-like: the text is read as markup, tag by tag, with quoted
// values skipped whole, so that a word inside a value or between tags is never
// taken for an attribute.
#include "mask.h"

#include <cstring>
#include <vector>

namespace {

// What a hidden value reads in the record.
constexpr char kMask[] = "********";
constexpr size_t kMaskLen = sizeof kMask - 1;

// The words that mark a name as holding a credential.
constexpr const char* kSecretWords[] = {"PASSWORD", "PASSPHRASE", "SECRET"};

// The words that mark the name of a value as a credential's: those of an
// attribute, and the names operators give keys, tokens and SNMP communities.
constexpr const char* kCredentialValueWords[] = {"PASSWORD", "PASSPHRASE", "SECRET",
                                                 "KEY",      "TOKEN",      "COMMUNITY"};

// The credential values no record may show, longest first.
std::vector<std::string> remembered_values;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the n bytes at p are the upper-case word w, in any case.
bool same_word(const char* p, size_t n, const char* w) {
  if (strlen(w) != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (upper(p[i]) != w[i]) return false;
  }
  return true;
}

// Whether the name of n bytes at p contains one of words, in any case.
template <size_t N>
bool contains_word(const char* p, size_t n, const char* const (&words)[N]) {
  for (const char* w : words) {
    size_t wn = strlen(w);
    for (size_t i = 0; i + wn <= n; i++) {
      if (same_word(p + i, wn, w)) return true;
    }
  }
  return false;
}

// Whether the name of n bytes at p contains one of the credential words.
bool names_secret(const char* p, size_t n) {
  return contains_word(p, n, kSecretWords);
}

// The length of the longest remembered value that text (n bytes) begins
// with; 0 when none does.
size_t remembered_at(const char* text, size_t n) {
  for (const std::string& v : remembered_values) {
    if (v.size() <= n && memcmp(text, v.data(), v.size()) == 0) return v.size();
  }
  return 0;
}

// The masked copy, built lazily: nothing is copied until the first value to
// hide is found, and then only the stretches between hidden values.
struct masked_text {
  const char* text;  // the text shown
  size_t done;       // text bytes already accounted for in out
  char* out;
  size_t size;  // room in out, NUL included
  size_t len;   // bytes written to out
  bool masked;
};

void put(masked_text& m, const char* p, size_t n) {
  size_t room = m.size - 1 - m.len;
  if (n > room) n = room;
  memcpy(m.out + m.len, p, n);
  m.len += n;
}

// Replaces the text from begin to end (exclusive) with the mask.
void hide(masked_text& m, size_t begin, size_t end) {
  put(m, m.text + m.done, begin - m.done);
  put(m, kMask, kMaskLen);
  m.done = end;
  m.masked = true;
}

// Skips "<!--...-->" or "<![CDATA[...]]>" starting at i; returns the index
// after it, or the end of the text.
size_t skip_until(const char* t, size_t i, const char* closer) {
  const char* p = strstr(t + i, closer);
  return p ? static_cast<size_t>(p - t) + strlen(closer) : strlen(t);
}

// Whether the byte after a '<' makes it the start of a tag.
bool opens_tag(char c) {
  return is_name_char(c) || c == '/' || c == '?' || c == '!';
}

size_t skip_name(const char* t, size_t i) {
  while (is_name_char(t[i])) i++;
  return i;
}

size_t skip_blanks(const char* t, size_t i) {
  while (is_blank(t[i])) i++;
  return i;
}

// Reads the value that follows "name=" at i (blanks already skipped); hides
// it when hidden is set; returns the index after it. A quoted value runs to
// its closing quote or to the end of the text. An unquoted value runs to a
// blank, '>' or "/>".
size_t take_value(masked_text& m, size_t i, bool hidden) {
  const char* t = m.text;
  if (t[i] == '"' || t[i] == '\'') {
    char quote = t[i];
    size_t begin = i + 1;
    const char* close = strchr(t + begin, quote);
    size_t end = close ? static_cast<size_t>(close - t) : strlen(t);
    if (hidden) hide(m, begin, end);
    return close ? end + 1 : end;
  }
  size_t begin = i;
  while (t[i] != '\0' && !is_blank(t[i]) && t[i] != '>' && !(t[i] == '/' && t[i + 1] == '>')) i++;
  if (hidden && i > begin) hide(m, begin, i);
  return i;
}

// Reads one tag from just after its '<' to just after its '>' (or the end of
// the text, or the '<' of a tag that follows an unclosed one); returns the
// index where the text outside tags goes on.
size_t take_tag(masked_text& m, size_t i) {
  const char* t = m.text;
  if (t[i] == '/' || t[i] == '?' || t[i] == '!') i++;
  size_t name = i;
  i = skip_name(t, i);
  bool secret_element = names_secret(t + name, i - name);
  for (;;) {
    char c = t[i];
    if (c == '\0' || c == '<') return i;
    if (c == '>') return i + 1;
    if (c == '"' || c == '\'') {
      // A quoted text without a name before it: skipped whole all the same.
      i = take_value(m, i, false);
    } else if (is_name_char(c)) {
      size_t attr = i;
      i = skip_name(t, i);
      size_t attr_end = i;
      size_t after = skip_blanks(t, i);
      if (t[after] != '=') continue;
      i = skip_blanks(t, after + 1);
      bool hidden = names_secret(t + attr, attr_end - attr) ||
                    (secret_element && same_word(t + attr, attr_end - attr, "VALUE"));
      i = take_value(m, i, hidden);
    } else {
      i++;
    }
  }
}

}  // namespace

const char* mask_secrets(const char* text, char* out, size_t out_size) {
  static char empty[1];
  if (out_size == 0) {
    empty[0] = '\0';
    out = empty;
    out_size = 1;
  }
  masked_text m = {text, 0, out, out_size, 0, false};
  size_t i = 0;
  while (text[i] != '\0') {
    if (text[i] != '<' || !opens_tag(text[i + 1])) {
      // Text between tags, or a '<' that begins no tag ("1 < 2").
      i++;
    } else if (strncmp(text + i, "<!--", 4) == 0) {
      i = skip_until(text, i + 4, "-->");
    } else if (strncmp(text + i, "<![CDATA[", 9) == 0) {
      i = skip_until(text, i + 9, "]]>");
    } else {
      i = take_tag(m, i + 1);
    }
  }
  if (!m.masked) return text;
  put(m, text + m.done, i - m.done);
  out[m.len] = '\0';
  return out;
}

bool mask_names_credential(std::string_view name) {
  return contains_word(name.data(), name.size(), kCredentialValueWords);
}

void mask_remember_value(std::string_view value) {
  if (value.empty()) return;
  auto at = remembered_values.begin();
  while (at != remembered_values.end() && at->size() >= value.size()) {
    if (*at == value) return;
    ++at;
  }
  remembered_values.emplace(at, value);
}

void mask_forget_values() {
  for (std::string& v : remembered_values) explicit_bzero(v.data(), v.size());
  remembered_values.clear();
}

const char* mask_remembered(const char* text, std::string* out) {
  if (remembered_values.empty()) return text;
  size_t n = strlen(text);
  size_t done = 0;  // bytes of text accounted for in out
  bool masked = false;
  for (size_t i = 0; i < n;) {
    size_t match = remembered_at(text + i, n - i);
    if (match == 0) {
      i++;
      continue;
    }
    if (!masked) out->clear();
    masked = true;
    out->append(text + done, i - done);
    out->append(kMask, kMaskLen);
    i += match;
    done = i;
  }
  if (!masked) return text;
  out->append(text + done, n - done);
  return out->c_str();
}
