// The script scanner: ten states that read the script one byte at a time and
// leave one command at a time in the working buffer, followed by a line feed.
#include "scanner.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "errors.h"
#include "globals.h"
#include "mask.h"
#include "messages.h"
#include "script_stream.h"
#include "states.h"
#include "substitution.h"

namespace {

// The script is read a block at a time into the tool's own buffer
// (script_buffer, which the run cleanses when it ends) and handed out from
// there one byte at a time. Where a byte stands in the script is then where
// the reader stands in its block: the scanner knows the place of every byte
// without counting bytes, and counts only the line feeds.
inline unsigned char* block() {
  return reinterpret_cast<unsigned char*>(script_buffer);
}

struct script_reader {
  FILE* stream = nullptr;               // the script the block was read from
  bool failed = false;                  // the last read of the script failed
  long long block_offset = 0;           // offset in the script of the block's first byte
  const unsigned char* next = block();  // the next byte to hand out
  const unsigned char* end = block();   // the end of the bytes read into the block
  size_t filled = 0;                    // how much of the block any read of this script has written
};

// The lines read so far.
struct line_count {
  long long line = 1;               // the current line, from 1
  long long line_start = 0;         // offset of its first byte
  script_position opener = {0, 0};  // the '<' of the command or comment being read
};

script_reader reader;
line_count lines;

// Reads the next block of the script (read_script_bytes: what a pipe or a
// terminal holds is handed over at once). Returns false at the end of the
// script and on a read that failed, which reader.failed tells apart.
bool read_block(FILE* in) {
  if (in != reader.stream) {
    // Another script: it starts afresh, and the run's reset forgets it.
    scanner_reset();
    reader.stream = in;
    add_run_state_reset(scanner_reset);
  } else {
    reader.block_offset += reader.end - block();
  }
  ssize_t n = read_script_bytes(in, block(), SCRIPT_BUFFER_SIZE);
  reader.failed = n < 0;
  reader.next = block();
  reader.end = block() + (n > 0 ? n : 0);
  reader.filled = std::max(reader.filled, static_cast<size_t>(reader.end - block()));
  return n > 0;
}

// The first byte of the next block, or EOF; apart, so that read_byte stays small.
__attribute__((noinline)) int read_next_block(FILE* in) {
  if (!read_block(in)) return EOF;
  return *reader.next++;
}

// One byte of the script, or EOF at its end and on a read that failed alike
// (reader.failed tells them apart).
inline int read_byte(FILE* in) {
  if (reader.next < reader.end) return *reader.next++;
  return read_next_block(in);
}

// The bytes of the script read so far: the offset of the next byte.
inline long long bytes_read() {
  return reader.block_offset + (reader.next - block());
}

// A line feed has just been read and taken: the next line begins after it.
inline void new_line() {
  lines.line++;
  lines.line_start = bytes_read();
}

inline int clamp_to_int(long long n) {
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The place of c, the byte read last, or at the end of the script (c is EOF)
// the place just after its last byte. prev is the byte before c: a carriage
// return before a line feed takes no column.
script_position place_of(int c, int prev) {
  long long column = bytes_read() - lines.line_start;
  if (c == EOF) column++;
  if (c == '\n' && prev == '\r') column--;
  return {clamp_to_int(lines.line), clamp_to_int(column)};
}

// The six whitespace bytes, whatever the locale says.
constexpr bool is_space(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// What a byte read inside a command, outside a string, does. A counted byte
// adds one to command_flag; the bytes that leave the fast path are the two
// quotes, '/', the NUL and the line feed.
enum command_byte : unsigned char { BYTE_SPACE = 0, BYTE_COUNTED = 1, BYTE_STOP = 2 };

struct command_byte_table {
  command_byte kind[256];
};

constexpr command_byte_table make_command_byte_table() {
  command_byte_table t{};
  for (int c = 0; c < 256; c++) t.kind[c] = is_space(c) ? BYTE_SPACE : BYTE_COUNTED;
  // A line feed is whitespace that also begins a line: it leaves the fast
  // path, so that the other bytes cost no more for it.
  for (int c : {'\0', '"', '\'', '/', '\n'}) t.kind[c] = BYTE_STOP;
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

// The byte at the end of a text of len bytes; none for an empty text.
inline int last_byte(const char* buf, size_t len) {
  return len > 0 ? static_cast<unsigned char>(buf[len - 1]) : 0;
}

// Stores the code of a syntax error found at place; the terminator command
// and the report follow.
int fail_at(int code, script_position place) {
  error_num = code;
  error_position = place;
  return hand_on(SHUT_DOWN_STATE);
}

// A syntax error found at c, the byte read last (or the end of the script),
// which follows the text of len bytes in buf. An end that was a read that
// failed is error 18 instead, or 15 when a signal interrupted the read; a full
// buffer stays an overflow.
int fail(int code, int c, const char* buf, size_t len) {
  if (c == EOF && reader.failed && code != ERR_BUFFER_OVERFLOW) {
    code = interrupt_signal != 0 ? ERR_INTERRUPTED : ERR_SCRIPT_UNREADABLE;
  }
  return fail_at(code, place_of(c, last_byte(buf, len)));
}

// A '<' has just been read: the command or comment it opens begins there.
inline void mark_opener() {
  lines.opener = place_of('<', 0);
}

// Skips the whitespace from c on; returns the first other byte, or EOF.
int skip_space(FILE* in, int c) {
  while (is_space(c)) {
    if (c == '\n') new_line();
    c = read_byte(in);
  }
  return c;
}

// The common end of the states that read one byte of a command: an end of
// input, a full buffer or a NUL byte (which would cut the text that is sent)
// is an error; otherwise the byte is stored. Returns -1 when stored.
inline int store_command_byte(char* buf, size_t* len, int size, int c, int eof_code) {
  if (c == EOF) return fail(eof_code, c, buf, *len);
  if (is_full(*len, size)) return fail(ERR_BUFFER_OVERFLOW, c, buf, *len);
  if (c == '\0') return fail(ERR_UNKNOWN_SYMBOL, c, buf, *len);
  store(buf, len, c);
  if (c == '\n') new_line();
  return -1;
}

// The command in buf (len bytes, before its line feed) is complete: what the
// report of a failed reply names is kept. Past its text the buffer holds only
// zeros, so a copy of fixed size takes nothing of another text. A longer
// command is masked before it is cut, so that the cut leaves no part of a
// secret that the whole command would hide.
void keep_excerpt(const char* buf, size_t len) {
  last_command.start = lines.opener;
  if (len <= COMMAND_EXCERPT_SIZE) {
    memcpy(last_command.text, buf, COMMAND_EXCERPT_SIZE);
    last_command.text[len] = '\0';
    return;
  }
  mask_excerpt(buf, len, last_command.text, COMMAND_EXCERPT_SIZE);
}

// Strings: bytes up to the closing quote, all stored, none counted. The text
// gets its NUL once, when the state returns, not after every byte.
int string_state(FILE* in, char* buf, int size, int quote) {
  size_t len = text_length(buf);
  size_t limit = static_cast<size_t>(size) - 2;
  int next;
  for (;;) {
    int c = read_byte(in);
    // The end of input, a NUL and a line feed, all rare in a string, take
    // one test between them.
    if (c <= '\n') [[unlikely]] {
      if (c == EOF) {
        next = fail(ERR_EOF_IN_STRING, c, buf, len);
        break;
      }
      if (len >= limit) {
        next = fail(ERR_BUFFER_OVERFLOW, c, buf, len);
        break;
      }
      if (c == '\0') {
        next = fail(ERR_UNKNOWN_SYMBOL, c, buf, len);
        break;
      }
      if (c == '\n') {
        buf[len++] = static_cast<char>(c);
        new_line();
        continue;
      }
    }
    if (len >= limit) {
      next = fail(ERR_BUFFER_OVERFLOW, c, buf, len);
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
  size_t len = text_length(buf);
  if (c == EOF) return fail(ERR_EOF, c, buf, len);
  if (c != '-') return fail(ERR_MALFORMED_COMMENT, c, buf, len);
  if (is_full(len, size)) return fail(ERR_BUFFER_OVERFLOW, c, buf, len);
  store(buf, &len, c);
  keep_length(buf, len);
  return next;
}

}  // namespace

int start_state(FILE* in, char* buf, int) {
  int c = read_byte(in);
  if (c == EOF) return reader.failed ? fail(ERR_EOF, c, buf, 0) : hand_on(RUN_ENDED);
  c = skip_space(in, c);
  if (c == '<') {
    mark_opener();
    size_t len = strlen(buf);
    store(buf, &len, c);
    keep_length(buf, len);
    return COMMENT1_STATE;
  }
  return fail(c == EOF ? ERR_EOF : ERR_UNKNOWN_SYMBOL, c, buf, 0);
}

int comment1_state(FILE* in, char* buf, int size) {
  int c = read_byte(in);
  size_t len = text_length(buf);
  int next = store_command_byte(buf, &len, size, c, ERR_EOF);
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
  // The comment's bytes are only looked at for the '-' that may close it and
  // for the line feeds that end its lines. The library's search finds each of
  // them many bytes at a time, in the block as it was read.
  for (;;) {
    const unsigned char* p = reader.next;
    size_t left = static_cast<size_t>(reader.end - p);
    const void* dash = memchr(p, '-', left);
    const unsigned char* stop =
        dash != nullptr ? static_cast<const unsigned char*>(dash) : p + left;
    const void* lf;
    while ((lf = memchr(p, '\n', static_cast<size_t>(stop - p))) != nullptr) {
      p = static_cast<const unsigned char*>(lf) + 1;
      reader.next = p;
      new_line();
    }
    reader.next = stop;
    if (dash == nullptr) {
      if (!read_block(in)) return fail(ERR_EOF_IN_COMMENT, EOF, buf, 0);
      continue;
    }
    // A '-': the bytes that follow it may close the comment.
    reader.next++;
    int c;
    do c = read_byte(in);
    while (c == '-');
    if (c == '>') break;
    if (c == EOF) return fail(ERR_EOF_IN_COMMENT, c, buf, 0);
    if (c == '\n') new_line();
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
      next = fail(ERR_BUFFER_OVERFLOW, c, buf, len);
      break;
    }
    if (c == EOF) {
      next = fail(ERR_EOF_IN_COMMAND, c, buf, len);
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
    if (c == '\n') {
      len++;
      new_line();
      continue;
    }
    if (c == '\0') {
      next = fail(ERR_UNKNOWN_SYMBOL, c, buf, len);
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
  if (c == '>' && command_flag == 0 && !is_full(len, size)) {
    return fail(ERR_BLANK_COMMAND, c, buf, len);
  }
  int next = store_command_byte(buf, &len, size, c, ERR_EOF);
  if (next >= 0) return next;
  // A byte after '/' other than '>' is plain text, like the byte after '<'.
  if (c != '>') {
    keep_length(buf, len);
    return COMMAND_STATE;
  }
  // A command with places is sent with the run's values in them; one that
  // cannot be filled is not sent, and was never completed. Its error is
  // found at the place at fault.
  if (values_enabled) {
    size_t where = 0;
    int code = substitute_values(buf, len, size, &where);
    if (code >= 0) return fail_at(code, place_in_command(buf, where));
  }
  keep_excerpt(buf, len);
  store(buf, &len, '\n');
  num_commands++;
  command_flag = 0;
  return hand_on(SEND_STATE);
}

int end_state(FILE* in, char* buf, int) {
  int c = skip_space(in, read_byte(in));
  if (c == '<') {
    mark_opener();
    size_t len = strlen(buf);
    store(buf, &len, c);
    keep_length(buf, len);
    flags |= FLAG_AFTER_TERMINATOR;
    return COMMENT1_STATE;
  }
  if (c == EOF) {
    if (reader.failed) return fail(ERR_EOF, c, buf, 0);
    log_only("No errors detected\n");
    return hand_on(RUN_ENDED);
  }
  return fail(ERR_TEXT_PAST_END, c, buf, 0);
}

script_position place_in_command(const char* buf, size_t index) {
  script_position place = lines.opener;
  for (size_t i = 0; i < index; i++) {
    if (buf[i] == '\n') {
      place.line++;
      place.column = 1;
    } else if (place.column < INT_MAX) {
      place.column++;
    }
  }
  if (index > 0 && buf[index] == '\n' && buf[index - 1] == '\r') place.column--;
  return place;
}

void scanner_reset() {
  // The block held the script, credentials and all: it is wiped, not
  // dropped, as far as any of its reads wrote (a short last block leaves the
  // bytes of the one before after it). Only that far: the rest of the block
  // was never touched, and a forked run that wrote zeros over it would make
  // its pages its own for nothing.
  explicit_bzero(block(), reader.filled);
  reader.filled = 0;
  reader.stream = nullptr;
  reader.failed = false;
  reader.block_offset = 0;
  reader.next = block();
  reader.end = block();
  lines = line_count();
}
