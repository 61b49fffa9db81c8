// The script scanner: ten states that read the script one byte at a time and
// leave one command at a time in the working buffer, followed by a line feed.
#include "scanner.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "errors.h"
#include "globals.h"
#include "messages.h"
#include "states.h"
#include "substitution.h"

namespace {

// One byte of the script, or EOF at its end and on a read failure alike. The
// scanner is the stream's only reader, so the stream's lock is not needed.
inline int read_byte(FILE* in) {
  return getc_unlocked(in);
}

// Whether the EOF that read_byte returned was a read that failed, not the
// script's end. Asked only at an EOF.
inline bool read_failed(FILE* in) {
  return ferror_unlocked(in) != 0;
}

// The six whitespace bytes, whatever the locale says.
constexpr bool is_space(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// What a byte read inside a command, outside a string, does. A counted byte
// adds one to command_flag; the bytes that end the state's loop are the two
// quotes, '/' and the NUL.
enum command_byte : unsigned char { BYTE_SPACE = 0, BYTE_COUNTED = 1, BYTE_STOP = 2 };

struct command_byte_table {
  command_byte kind[256];
};

constexpr command_byte_table make_command_byte_table() {
  command_byte_table t{};
  for (int c = 0; c < 256; c++) t.kind[c] = is_space(c) ? BYTE_SPACE : BYTE_COUNTED;
  for (int c : {'\0', '"', '\'', '/'}) t.kind[c] = BYTE_STOP;
  return t;
}

constexpr command_byte_table kCommandBytes = make_command_byte_table();

// A command's text holds at most size - 2 characters, so that its line feed
// and the NUL still fit.
inline bool is_full(size_t len, int size) {
  return len >= static_cast<size_t>(size) - 2;
}

// The length of the text in the buffer, as the scanner last left it
// (scan_mark, kept with the run's state). A command's text is handed from
// state to state many times while it grows, and finding its end afresh at each
// entry would cost a pass over the text each time. The length is trusted only
// while the scanner holds the buffer (from the '<' of a command or comment to
// the state that hands the buffer on) and only when the buffer still ends
// there; anything else is measured.
inline size_t text_length(const char* buf) {
  if (scan_mark.buf == buf) {
    size_t len = scan_mark.len;
    if (buf[len] == '\0' && (len == 0 || buf[len - 1] != '\0')) return len;
  }
  return strlen(buf);
}

// Records where the text ends, for the next state that reads the buffer.
inline void keep_length(const char* buf, size_t len) {
  scan_mark.buf = buf;
  scan_mark.len = len;
}

// Forgets the length: the next state measures the text afresh.
inline void forget_length() {
  scan_mark.buf = nullptr;
}

// The buffer goes on to the exchange, or the run ends.
inline int hand_on(int next) {
  forget_length();
  return next;
}

// Appends a byte at the end of the text and keeps it NUL-terminated.
inline void store(char* buf, size_t* len, int c) {
  buf[(*len)++] = static_cast<char>(c);
  buf[*len] = '\0';
}

// Stores the code of a syntax error; the terminator command and the report follow.
inline int fail(int code) {
  error_num = code;
  return hand_on(SHUT_DOWN_STATE);
}

// The script's bytes stopped: at its end the error of the place where it
// ended (eof_code); after a read that failed, error 18, or 15 when a signal
// interrupted the read.
inline int fail_at_end(FILE* in, int eof_code) {
  if (!read_failed(in)) return fail(eof_code);
  return fail(interrupt_signal != 0 ? ERR_INTERRUPTED : ERR_SCRIPT_UNREADABLE);
}

// The common end of the states that read one byte of a command: an end of
// input, a full buffer or a NUL byte (which would cut the text that is sent)
// is an error; otherwise the byte is stored. Returns -1 when stored.
inline int store_command_byte(FILE* in, char* buf, size_t* len, int size, int c, int eof_code) {
  if (c == EOF) return fail_at_end(in, eof_code);
  if (is_full(*len, size)) return fail(ERR_BUFFER_OVERFLOW);
  if (c == '\0') return fail(ERR_UNKNOWN_SYMBOL);
  store(buf, len, c);
  return -1;
}

// Strings: bytes up to the closing quote, all stored, none counted. The text
// gets its NUL once, when the state returns, not after every byte.
int string_state(FILE* in, char* buf, int size, int quote) {
  size_t len = text_length(buf);
  size_t limit = static_cast<size_t>(size) - 2;
  int next;
  for (;;) {
    int c = read_byte(in);
    if (c == EOF) {
      next = fail_at_end(in, ERR_EOF_IN_STRING);
      break;
    }
    if (len >= limit) {
      next = fail(ERR_BUFFER_OVERFLOW);
      break;
    }
    if (c == '\0') {
      next = fail(ERR_UNKNOWN_SYMBOL);
      break;
    }
    buf[len++] = static_cast<char>(c);
    if (c == quote) {
      next = COMMAND_STATE;
      break;
    }
  }
  buf[len] = '\0';
  if (next == COMMAND_STATE) keep_length(buf, len);
  return next;
}

// The two bytes of the comment opener after "<!".
int opener_dash_state(FILE* in, char* buf, int size, int next) {
  int c = read_byte(in);
  if (c == EOF) return fail_at_end(in, ERR_EOF);
  if (c != '-') return fail(ERR_MALFORMED_COMMENT);
  size_t len = text_length(buf);
  if (is_full(len, size)) return fail(ERR_BUFFER_OVERFLOW);
  store(buf, &len, c);
  keep_length(buf, len);
  return next;
}

}  // namespace

int start_state(FILE* in, char* buf, int) {
  int c = read_byte(in);
  if (c == EOF) return read_failed(in) ? fail_at_end(in, ERR_EOF) : hand_on(RUN_ENDED);
  while (is_space(c)) c = read_byte(in);
  if (c == '<') {
    size_t len = strlen(buf);
    store(buf, &len, c);
    keep_length(buf, len);
    return COMMENT1_STATE;
  }
  if (c == EOF) return fail_at_end(in, ERR_EOF);
  return fail(ERR_UNKNOWN_SYMBOL);
}

int comment1_state(FILE* in, char* buf, int size) {
  int c = read_byte(in);
  size_t len = text_length(buf);
  int next = store_command_byte(in, buf, &len, size, c, ERR_EOF);
  if (next >= 0) return next;
  keep_length(buf, len);
  // The byte after '<' is plain text of a command: it is neither counted nor
  // able to open a string or start an end test.
  return c == '!' ? COMMENT2_STATE : COMMAND_STATE;
}

int comment2_state(FILE* in, char* buf, int size) {
  return opener_dash_state(in, buf, size, COMMENT3_STATE);
}

int comment3_state(FILE* in, char* buf, int size) {
  return opener_dash_state(in, buf, size, COMMENT4_STATE);
}

int comment4_state(FILE* in, char* buf, int) {
  // The opener never stays in the buffer, so a comment may be of any length.
  // Its bytes are cleared, not just cut off: the buffer's rule (globals.h)
  // holds that past the end of its text there are only zeros.
  size_t len = text_length(buf);
  if (len >= 4) memset(buf + len - 4, 0, 4);
  // The buffer is empty again, and the state after the comment starts afresh.
  forget_length();
  // The comment's bytes are only looked at for the '-' that may close it.
  for (;;) {
    int c = read_byte(in);
    if (c == EOF) return fail_at_end(in, ERR_EOF_IN_COMMENT);
    if (c != '-') continue;
    do c = read_byte(in);
    while (c == '-');
    if (c == '>') break;
    if (c == EOF) return fail_at_end(in, ERR_EOF_IN_COMMENT);
  }
  return (flags & FLAG_AFTER_TERMINATOR) ? END_STATE : START_STATE;
}

int command_state(FILE* in, char* buf, int size) {
  size_t len = text_length(buf);
  size_t limit = static_cast<size_t>(size) - 2;
  // Counted bytes are added up here and to command_flag once, when the state
  // returns; the text gets its NUL then as well.
  int counted = 0;
  int next;
  for (;;) {
    int c = read_byte(in);
    // The bound comes first: a full buffer is an overflow even at end of input.
    if (len >= limit) {
      next = fail(ERR_BUFFER_OVERFLOW);
      break;
    }
    if (c == EOF) {
      next = fail_at_end(in, ERR_EOF_IN_COMMAND);
      break;
    }
    // Whitespace and counted bytes, nearly all of a command, take one look
    // at the table. A NUL written here is overwritten by the final NUL.
    buf[len] = static_cast<char>(c);
    command_byte kind = kCommandBytes.kind[c];
    if (kind != BYTE_STOP) {
      len++;
      counted += kind;
      continue;
    }
    if (c == '\0') {
      next = fail(ERR_UNKNOWN_SYMBOL);
      break;
    }
    len++;
    if (c == '"')
      next = STR2_STATE;
    else if (c == '\'')
      next = STR1_STATE;
    else
      next = END_CMD_STATE;
    break;
  }
  buf[len] = '\0';
  command_flag += counted;
  if (next != SHUT_DOWN_STATE) keep_length(buf, len);
  return next;
}

int str1_state(FILE* in, char* buf, int size) {
  return string_state(in, buf, size, '\'');
}

int str2_state(FILE* in, char* buf, int size) {
  return string_state(in, buf, size, '"');
}

int end_cmd_state(FILE* in, char* buf, int size) {
  int c = read_byte(in);
  size_t len = text_length(buf);
  if (c == '>' && command_flag == 0 && !is_full(len, size)) return fail(ERR_BLANK_COMMAND);
  int next = store_command_byte(in, buf, &len, size, c, ERR_EOF);
  if (next >= 0) return next;
  // A byte after '/' other than '>' is plain text, like the byte after '<'.
  if (c != '>') {
    keep_length(buf, len);
    return COMMAND_STATE;
  }
  // A command with places is sent with the run's values in them; one that
  // cannot be filled is not sent, and was never completed.
  if (values_enabled) {
    int code = substitute_values(buf, len, size);
    if (code >= 0) return fail(code);
  }
  store(buf, &len, '\n');
  num_commands++;
  command_flag = 0;
  return hand_on(SEND_STATE);
}

int end_state(FILE* in, char* buf, int) {
  for (;;) {
    int c = read_byte(in);
    if (is_space(c)) continue;
    if (c == '<') {
      size_t len = strlen(buf);
      store(buf, &len, c);
      keep_length(buf, len);
      flags |= FLAG_AFTER_TERMINATOR;
      return COMMENT1_STATE;
    }
    if (c == EOF) {
      if (read_failed(in)) return fail_at_end(in, ERR_EOF);
      log_only("No errors detected\n");
      return hand_on(RUN_ENDED);
    }
    return fail(ERR_TEXT_PAST_END);
  }
}
