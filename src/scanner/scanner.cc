// The script scanner: ten states that read the script one byte at a time and
// leave one command at a time in the working buffer, followed by a line feed.
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "globals.h"
#include "states.h"

namespace {

// One byte of the script, or EOF at its end and on a read failure alike. The
// scanner is the stream's only reader, so the stream's lock is not needed.
inline int read_byte(FILE* in) { return getc_unlocked(in); }

// The six whitespace bytes, whatever the locale says.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A command's text holds at most size - 2 characters, so that its line feed
// and the NUL still fit.
inline bool is_full(size_t len, int size) { return len >= static_cast<size_t>(size) - 2; }

// Appends a byte at the end of the text and keeps it NUL-terminated.
inline void store(char* buf, size_t* len, int c) {
  buf[(*len)++] = static_cast<char>(c);
  buf[*len] = '\0';
}

// Stores the code of a syntax error; the terminator command and the report follow.
inline int fail(int code) {
  error_num = code;
  return SHUT_DOWN_STATE;
}

// The common end of the states that read one byte of a command: an end of
// input, a full buffer or a NUL byte (which would cut the text that is sent)
// is an error; otherwise the byte is stored. Returns -1 when stored.
inline int store_command_byte(char* buf, size_t* len, int size, int c, int eof_code) {
  if (c == EOF) return fail(eof_code);
  if (is_full(*len, size)) return fail(ERR_BUFFER_OVERFLOW);
  if (c == '\0') return fail(ERR_UNKNOWN_SYMBOL);
  store(buf, len, c);
  return -1;
}

// Strings: bytes up to the closing quote, all stored, none counted.
int string_state(FILE* in, char* buf, int size, int quote) {
  size_t len = strlen(buf);
  for (;;) {
    int c = read_byte(in);
    int next = store_command_byte(buf, &len, size, c, ERR_EOF_IN_STRING);
    if (next >= 0) return next;
    if (c == quote) return COMMAND_STATE;
  }
}

// The two bytes of the comment opener after "<!".
int opener_dash_state(FILE* in, char* buf, int size, int next) {
  int c = read_byte(in);
  if (c == EOF) return fail(ERR_EOF);
  if (c != '-') return fail(ERR_MALFORMED_COMMENT);
  size_t len = strlen(buf);
  if (is_full(len, size)) return fail(ERR_BUFFER_OVERFLOW);
  store(buf, &len, c);
  return next;
}

}  // namespace

int start_state(FILE* in, char* buf, int) {
  int c = read_byte(in);
  if (c == EOF) return RUN_ENDED;
  while (is_space(c)) c = read_byte(in);
  if (c == '<') {
    size_t len = strlen(buf);
    store(buf, &len, c);
    return COMMENT1_STATE;
  }
  if (c == EOF) return fail(ERR_EOF);
  return fail(ERR_UNKNOWN_SYMBOL);
}

int comment1_state(FILE* in, char* buf, int size) {
  int c = read_byte(in);
  size_t len = strlen(buf);
  int next = store_command_byte(buf, &len, size, c, ERR_EOF);
  if (next >= 0) return next;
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
  size_t len = strlen(buf);
  if (len >= 4) buf[len - 4] = '\0';
  for (;;) {
    int c = read_byte(in);
    if (c == EOF) return fail(ERR_EOF_IN_COMMENT);
    if (c != '-') continue;
    do c = read_byte(in);
    while (c == '-');
    if (c == '>') break;
    if (c == EOF) return fail(ERR_EOF_IN_COMMENT);
  }
  return (flags & FLAG_AFTER_TERMINATOR) ? END_STATE : START_STATE;
}

int command_state(FILE* in, char* buf, int size) {
  size_t len = strlen(buf);
  for (;;) {
    int c = read_byte(in);
    // The bound comes first: a full buffer is an overflow even at end of input.
    if (is_full(len, size)) return fail(ERR_BUFFER_OVERFLOW);
    if (c == EOF) return fail(ERR_EOF_IN_COMMAND);
    if (c == '\0') return fail(ERR_UNKNOWN_SYMBOL);
    store(buf, &len, c);
    if (c == '"') return STR2_STATE;
    if (c == '\'') return STR1_STATE;
    if (c == '/') return END_CMD_STATE;
    if (!is_space(c)) command_flag++;
  }
}

int str1_state(FILE* in, char* buf, int size) { return string_state(in, buf, size, '\''); }

int str2_state(FILE* in, char* buf, int size) { return string_state(in, buf, size, '"'); }

int end_cmd_state(FILE* in, char* buf, int size) {
  int c = read_byte(in);
  if (c == '>' && command_flag == 0 && !is_full(strlen(buf), size)) return fail(ERR_BLANK_COMMAND);
  size_t len = strlen(buf);
  int next = store_command_byte(buf, &len, size, c, ERR_EOF);
  if (next >= 0) return next;
  // A byte after '/' other than '>' is plain text, like the byte after '<'.
  if (c != '>') return COMMAND_STATE;
  store(buf, &len, '\n');
  num_commands++;
  command_flag = 0;
  return SEND_STATE;
}

int end_state(FILE* in, char* buf, int) {
  for (;;) {
    int c = read_byte(in);
    if (is_space(c)) continue;
    if (c == '<') {
      size_t len = strlen(buf);
      store(buf, &len, c);
      flags |= FLAG_AFTER_TERMINATOR;
      return COMMENT1_STATE;
    }
    if (c == EOF) {
      BIO_printf(bio_out, "No errors detected\n");
      return RUN_ENDED;
    }
    return fail(ERR_TEXT_PAST_END);
  }
}
