// A libFuzzer target over the masking of the traffic records. Each input is
// read as the choices of a small generator that writes a record with secrets
// where the masking must find them: the values of secret-named attributes,
// the content of secret-named elements, the bodies of private key blocks,
// values the run remembers, amid whatever may surround them (comments and
// character data inside commands, stray '<' and '>', quoted strings, the
// odd bytes the scanner treats as plain). Every byte of a secret from 0x80
// up, and nothing else of the record is: the record as shown must hold no
// such byte. The record is then taken as sent to the board, and a record that
// echoes every one of its secrets must hold none either. A secret may be
// written with some of its bytes as character references (&#115; &#x73;),
// and the echo quotes it as read and with its bytes as references.
//
// Two kinds of record are written: a script's commands, laid out so that the
// scanner cuts them with every secret where it belongs, and markup as a board
// replies, with text between the tags that the scanner would misread (an
// apostrophe in a sentence) but a board would not.
#include <openssl/bio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "globals.h"
#include "mask.h"
#include "messages.h"

namespace {

// The generator's choices, one byte at a time; zeros once the input is used up.
struct choices {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

uint8_t take(choices& in) {
  return in.pos < in.size ? in.data[in.pos++] : 0;
}

bool more(const choices& in) {
  return in.pos < in.size;
}

size_t pick(choices& in, size_t n) {
  return take(in) % n;
}

template <size_t N>
const char* pick_of(choices& in, const char* const (&texts)[N]) {
  return texts[pick(in, N)];
}

// What one record holds, and the secrets written into it.
struct record {
  std::string text;
  std::vector<std::string> secrets;
};

// A secret value: a byte from 0x80 up first, then such bytes or ones that
// could end the value early if it were misread; none of those in excluded
// (a NUL never).
std::string secret_value(choices& in, const std::string& excluded) {
  static const char kTricky[] = "<>/='\"!-[]&;? \t\r\nabXYZ09PASSWORD*";
  std::string v(1, static_cast<char>(0x80 | take(in)));
  size_t len = 1 + pick(in, 12);
  while (v.size() < len) {
    uint8_t b = take(in);
    char c = kTricky[b % (sizeof kTricky - 1)];
    if (b < 0x80 || excluded.find(c) != std::string::npos) c = static_cast<char>(0x80 | b);
    v += c;
  }
  return v;
}

// A character reference for the byte c (below 0x80), decimal or hexadecimal,
// its digits with leading zeros or not, its x in either case.
std::string reference(char c, uint8_t how) {
  char text[16];
  unsigned code = static_cast<unsigned char>(c);
  if (how & 1) {
    snprintf(text, sizeof text, (how & 2) ? "&#%s%X;" : "&#%s%x;", (how & 4) ? "X" : "x", code);
    // Leading zeros pad the digits after the x.
    std::string ref = text;
    if (how & 8) ref.insert(3, "00");
    return ref;
  }
  snprintf(text, sizeof text, (how & 8) ? "&#000%u;" : "&#%u;", code);
  return text;
}

// A secret as a script or a board may write it: some of its bytes below
// 0x80 as character references, which a board reads as those bytes.
std::string as_written(choices& in, const std::string& v) {
  std::string w;
  for (char c : v) {
    uint8_t how = static_cast<unsigned char>(c) < 0x80 ? take(in) : 0;
    w += (how & 0x30) == 0x30 ? reference(c, how) : std::string(1, c);
  }
  return w;
}

// Every byte of a secret below 0x80 as a character reference.
std::string all_references(const std::string& v) {
  std::string w;
  for (char c : v) w += static_cast<unsigned char>(c) < 0x80 ? reference(c, 1) : std::string(1, c);
  return w;
}

// The name of a secret: a word of one in any case, or KEY as a whole part,
// with parts before and after it.
std::string secret_name(choices& in, bool mask_words) {
  static const char* const kWords[] = {"PASSWORD", "PASSWD",    "PASSPHRASE", "SECRET",
                                       "TOKEN",    "COMMUNITY", "CREDENTIAL", "KEY"};
  static const char* const kMaskWords[] = {"PIN", "OTP9"};
  static const char* const kBefore[] = {"", "ADMIN_", "snmp-", "a.", "X"};
  static const char* const kAfter[] = {"", "_2", ".x", "-y", "S"};
  std::string word = mask_words && pick(in, 3) == 0 ? pick_of(in, kMaskWords) : pick_of(in, kWords);
  for (char& c : word) {
    if ((take(in) & 1) && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string before = pick_of(in, kBefore);
  std::string after = pick_of(in, kAfter);
  // KEY counts only as a part of its own.
  bool key = word.size() == 3 && (word[0] == 'K' || word[0] == 'k');
  if (key && !before.empty() && before.back() == 'X') before.clear();
  if (key && after == "S") after.clear();
  return before + word + after;
}

// A name that holds no secret's word.
std::string plain_name(choices& in) {
  static const char* const kNames[] = {"USER_LOGIN", "NAME", "A",        "STATE",
                                       "x:y",        "MSG",  "KEYBOARD", "VALUE"};
  return pick_of(in, kNames);
}

// Bytes that hold no secret and none of the bytes that would move the
// scanner's or a board's reading of what follows: text for the noise.
std::string filler(choices& in) {
  static const char kFiller[] = "abcXYZ09_. \t\n!?[];&>";
  std::string s;
  size_t len = pick(in, 6);
  for (size_t i = 0; i < len; i++) s += kFiller[pick(in, sizeof kFiller - 1)];
  return s;
}

// A quoted text of filler, in either quote, a '=' and the other quote allowed.
std::string quoted(choices& in) {
  char q = take(in) & 1 ? '"' : '\'';
  std::string body = filler(in);
  if (take(in) & 1) body += q == '"' ? "='" : "=\"";
  return q + body + q;
}

// A private key block: its body a secret; without its END line only when it
// ends the record.
std::string private_key(choices& in, record& r, bool last) {
  static const char* const kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY",
                                        "ENCRYPTED PRIVATE KEY", "openssh private key"};
  static const char* const kBreaks[] = {"\n", "\r\n", ""};
  std::string label = pick_of(in, kLabels);
  std::string body = secret_value(in, "-<'\"/");
  r.secrets.push_back(body);
  std::string block = "-----BEGIN " + label + "-----" + pick_of(in, kBreaks) + body;
  if (last && pick(in, 4) == 0) return block;
  return block + pick_of(in, kBreaks) + "-----END " + label + "-----";
}

// ---- A script's commands, as the scanner cuts them.

// Noise inside a command: nothing that ends the command, opens a string that
// does not close, or leaves a name or a '=' for a secret to join.
void command_noise(choices& in, record& r) {
  static const char* const kBlanks[] = {" ", "\t", "\r\n", "\n "};
  std::string& t = r.text;
  switch (pick(in, 10)) {
    case 0:
      t += pick_of(in, kBlanks);
      break;
    case 1:
      t += " " + plain_name(in);
      break;
    case 2:
      t += " " + quoted(in);
      break;
    case 3:
      t += " <!--" + filler(in) + (pick(in, 4) ? "-->" : "");
      break;
    case 4:
      t += " <![CDATA[" + filler(in) + (pick(in, 4) ? "]]>" : "");
      break;
    case 5:
      t += take(in) & 1 ? " <" + plain_name(in) : std::string(" < ");
      break;
    case 6:
      t += take(in) & 1 ? ">" : " </" + plain_name(in) + ">";
      break;
    case 7:
      t += " /x";
      break;
    case 8:
      t += " " + plain_name(in) + "=" + quoted(in);
      break;
    default:
      t += " " + filler(in);
      break;
  }
}

// A secret inside a command.
void command_secret(choices& in, record& r, bool mask_words) {
  std::string& t = r.text;
  switch (pick(in, 5)) {
    case 0: {
      char q = take(in) & 1 ? '"' : '\'';
      std::string v = secret_value(in, std::string(1, q));
      static const char* const kEquals[] = {"=", " = ", "=\n"};
      t += " " + secret_name(in, mask_words) + pick_of(in, kEquals) + q + as_written(in, v) + q;
      r.secrets.push_back(v);
      break;
    }
    case 1: {
      std::string v = secret_value(in, " \t\r\n\v\f<>/'\"");
      t += " " + secret_name(in, mask_words) + "=" + as_written(in, v);
      r.secrets.push_back(v);
      break;
    }
    case 2: {
      std::string name = secret_name(in, mask_words);
      std::string v = secret_value(in, "</'\"");
      t += " <" + name + ">" + as_written(in, v) + "</" + name + ">";
      r.secrets.push_back(v);
      break;
    }
    case 3: {
      std::string v = secret_value(in, "'");
      t += " <" + secret_name(in, mask_words) + " VALUE='" + as_written(in, v) + "'";
      r.secrets.push_back(v);
      break;
    }
    default:
      t += " " + private_key(in, r, false);
      break;
  }
}

// Noise between commands: blanks, filler, closed comments, quoted strings.
void script_noise(choices& in, record& r) {
  std::string& t = r.text;
  switch (pick(in, 5)) {
    case 0:
      t += "\n";
      break;
    case 1:
      t += "<!--" + filler(in) + "-->";
      break;
    case 2:
      t += quoted(in);
      break;
    case 3:
      t += "<![CDATA[" + filler(in) + (pick(in, 2) ? "]]>" : "");
      break;
    default:
      t += filler(in);
      break;
  }
}

void write_script(choices& in, record& r, bool mask_words) {
  while (more(in)) {
    switch (pick(in, 4)) {
      case 0: {
        r.text += "<" + plain_name(in);
        while (more(in) && pick(in, 5) != 0) {
          if (take(in) & 1)
            command_noise(in, r);
          else
            command_secret(in, r, mask_words);
        }
        r.text += "/>";
        break;
      }
      case 1:
        r.text += private_key(in, r, !more(in));
        break;
      default:
        script_noise(in, r);
        break;
    }
  }
}

// ---- Markup, as a board replies.

// Text between tags: anything but '<', quotes and '/' included.
std::string content_text(choices& in) {
  static const char kText[] = "abc XYZ09'\"/>=&;!?-\n";
  std::string s;
  size_t len = pick(in, 8);
  for (size_t i = 0; i < len; i++) s += kText[pick(in, sizeof kText - 1)];
  return s;
}

void markup_tag(choices& in, record& r, bool mask_words) {
  std::string& t = r.text;
  bool secret_element = pick(in, 4) == 0;
  std::string name = secret_element ? secret_name(in, mask_words) : plain_name(in);
  t += "<" + name;
  while (more(in) && pick(in, 4) != 0) {
    switch (pick(in, 4)) {
      case 0: {
        char q = take(in) & 1 ? '"' : '\'';
        std::string v = secret_value(in, std::string(1, q));
        t += " " + secret_name(in, mask_words) + "=" + q + as_written(in, v) + q;
        r.secrets.push_back(v);
        break;
      }
      case 1: {
        std::string v = secret_value(in, " \t\r\n\v\f>/");
        t += " " + secret_name(in, mask_words) + "=" + as_written(in, v);
        r.secrets.push_back(v);
        break;
      }
      case 2:
        if (secret_element) {
          std::string v = secret_value(in, "'");
          t += " VALUE='" + as_written(in, v) + "'";
          r.secrets.push_back(v);
          break;
        }
        [[fallthrough]];
      default:
        t += " " + plain_name(in) + "=" + quoted(in);
        break;
    }
  }
  if (take(in) & 1) {
    t += "/>";
    return;
  }
  t += ">";
  if (secret_element) {
    std::string v = secret_value(in, "<");
    t += as_written(in, v) + "</" + name + ">";
    r.secrets.push_back(v);
  }
}

void write_markup(choices& in, record& r, bool mask_words) {
  while (more(in)) {
    switch (pick(in, 6)) {
      case 0:
        markup_tag(in, r, mask_words);
        break;
      case 1:
        r.text += "</" + plain_name(in) + ">";
        break;
      case 2:
        r.text += "<!--" + filler(in) + "-->";
        break;
      case 3:
        r.text += "<![CDATA[" + content_text(in) + "]]>";
        break;
      case 4:
        r.text += private_key(in, r, !more(in));
        break;
      default:
        r.text += content_text(in);
        break;
    }
  }
}

// The record of text as the log shows it.
std::string shown(const std::string& text) {
  BIO* log = BIO_new(BIO_s_mem());
  bio_out = log;
  print_traffic_record("Receiving", 1, text.c_str(), false);
  char* data = nullptr;
  long len = BIO_get_mem_data(log, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(log);
  bio_out = nullptr;
  return s;
}

// Writes text to standard error with every byte outside 0x20 to 0x7e as \xhh.
void print_escaped(const char* label, const std::string& text) {
  fprintf(stderr, "%s", label);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f)
      fputc(c, stderr);
    else
      fprintf(stderr, "\\x%02x", c);
  }
  fputc('\n', stderr);
}

void expect_no_secret(const std::string& text, const char* what) {
  std::string s = shown(text);
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80) continue;
    fprintf(stderr, "mask_fuzzer: %s shows a secret's byte\n", what);
    print_escaped("text:  ", text);
    print_escaped("shown: ", s);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_run_state();
  choices in = {data, size, 0};
  uint8_t kind = take(in);
  bool mask_words = (kind & 2) != 0;
  if (mask_words) mask_read_words(" Pin , otp9,");

  record r;
  // A value the run already remembers, in the text before the first command.
  if (kind & 4) {
    std::string v = secret_value(in, "<>/'\"=");
    mask_remember_value(v);
    r.text = v + " ";
  }
  if (kind & 1)
    write_markup(in, r, mask_words);
  else
    write_script(in, r, mask_words);
  expect_no_secret(r.text, "a record");

  // Sent to the board, its secrets are hidden wherever the board quotes them.
  mask_remember_sent(r.text.data(), r.text.size());
  std::string echo = "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"";
  // The board quotes each as it reads it, and with its bytes as references.
  for (const std::string& v : r.secrets) echo += v + " " + all_references(v) + " ";
  expect_no_secret(echo + "\"/>", "a board's echo");

  reset_run_state();
  return 0;
}
