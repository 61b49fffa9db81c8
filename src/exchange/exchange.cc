// The exchange with the board: write one text, read one reply, check its
// status, and end an exchange that failed with the terminator command.
#include "exchange.h"

#include <openssl/crypto.h>

#include <cstring>

#include "board_io.h"
#include "errors.h"
#include "globals.h"
#include "mask.h"
#include "messages.h"
#include "states.h"
#include "trust.h"

namespace {

// The terminator command written after an error in the script or a reply.
constexpr char kTerminator[] = "<END_QUARN/>\n";
// The status digits begin this many characters after the 'S' of STATUS.
constexpr size_t kStatusOffset = 10;
// The status field takes at most this many characters.
constexpr size_t kStatusDigits = 4;

// The code of a failed write: a time limit that passed, an interrupted run
// and a handshake that the trust check refused have codes of their own, every
// other failure is a send failure.
int failed_write_code(int result) {
  if (result == BOARD_TIMED_OUT) return ERR_REPLY_TIMEOUT;
  if (result == BOARD_INTERRUPTED) return ERR_INTERRUPTED;
  return trust_rejected() ? ERR_UNTRUSTED_BOARD : ERR_SEND_FAILED;
}

// The code of a failed read.
int failed_read_code(int result) {
  if (result == BOARD_TIMED_OUT) return ERR_REPLY_TIMEOUT;
  if (result == BOARD_INTERRUPTED) return ERR_INTERRUPTED;
  return ERR_RECEIVE_FAILED;
}

// Where a failed write goes: a board that holds a session is told that the
// run ends when the write was cut short by the time limit or a signal; any
// other failure leaves nothing to tell it.
int after_failed_write(int result) {
  bool cut_short = result == BOARD_TIMED_OUT || result == BOARD_INTERRUPTED;
  return cut_short && session_open ? SHUT_DOWN_STATE : ERROR_STATE;
}

// Writes the terminator command as any other text: its record, and the code
// of a failed write in error_num.
void write_terminator(char* buf) {
  memcpy(buf, kTerminator, sizeof kTerminator);
  send_state(nullptr, buf, static_cast<int>(sizeof kTerminator - 1));
}

// Clears the buffer, in a way the compiler keeps: it held a command, and
// commands carry the board's credentials. By the buffer's rule (globals.h:
// past the end of its text it holds only zeros) clearing the used bytes
// clears it whole; a whole 2048-byte clear for every text would cost as much
// as scanning a command.
void clear_text(char* buf, size_t used, int size) {
  size_t whole = static_cast<size_t>(size);
  OPENSSL_cleanse(buf, used < whole ? used : whole);
}

// Copies the status digits of a reply into field (at least 5 bytes, zeroed):
// at most four characters, from ten places after the 'S' of STATUS, and none
// beyond the end of the text.
void copy_status_field(const char* text, size_t text_len, const char* status, char* field) {
  size_t start = static_cast<size_t>(status - text) + kStatusOffset;
  if (start >= text_len) return;
  size_t count = text_len - start < kStatusDigits ? text_len - start : kStatusDigits;
  memcpy(field, text + start, count);
}

}  // namespace

int send_state(FILE*, char* buf, int size) {
  // The buffer holds the text as written, which decides the terminator and
  // is what the record shows; a command whose values were put in is sent
  // from send_text, and its values are wiped once written.
  bool terminator = strstr(buf, "END_QUARN") != nullptr;
  if (terminator) flags |= FLAG_TERMINATOR_SENT;
  size_t len = strlen(buf);
  const char* sent = send_text_len > 0 ? send_text : buf;
  size_t sent_len = send_text_len > 0 ? send_text_len : len;
  int written = board_write(ssl, sent, static_cast<int>(sent_len));
  // The secrets of what was sent are hidden wherever they come back.
  mask_remember_sent(sent, sent_len);
  if (send_text_len > 0) {
    explicit_bzero(send_text, send_text_len);
    send_text_len = 0;
  }
  if (written <= 0) {
    error_num = failed_write_code(written);
    clear_text(buf, len, size);
    return after_failed_write(written);
  }
  session_open = true;
  if (terminator) terminator_written = true;
  if (verbose) print_traffic_record("Sending", written, buf, true);
  clear_text(buf, len, size);
  return RECEIVE_STATE;
}

int receive_state(FILE*, char* buf, int size) {
  clear_text(buf, strnlen(buf, static_cast<size_t>(size)), size);
  int received = board_read(ssl, buf, size - 2);
  if (received <= 0) {
    error_num = failed_read_code(received);
    return SHUT_DOWN_STATE;
  }
  // The reply is text: it ends at its first NUL, and one line feed follows it.
  size_t len = strnlen(buf, static_cast<size_t>(received));
  buf[len++] = '\n';
  buf[len] = '\0';
  int count = static_cast<int>(len);
  if (verbose) print_traffic_record("Receiving", count, buf, true);

  const char* status = strstr(buf, "STATUS");
  if (status == nullptr) {
    error_num = ERR_CORRUPT_RESPONSE;
    return SHUT_DOWN_STATE;
  }
  char field[10] = {};
  copy_status_field(buf, len, status, field);
  if (xtoi(field) == 0) {
    commands_answered++;
    // The read placed at most `received` bytes, then the line feed and NUL.
    clear_text(buf, static_cast<size_t>(received) + 2, size);
    return (flags & FLAG_TERMINATOR_SENT) ? END_STATE : START_STATE;
  }
  // A board error is always logged with the reply that carried it, and the
  // traffic is logged from here on.
  error_num = ERR_BOARD_ERROR;
  print_traffic_record("Receiving", count, buf, false);
  verbose++;
  return SHUT_DOWN_STATE;
}

int shut_down_state(FILE*, char* buf, int size) {
  // A script's error leaves the part of the command read so far, a board's
  // error its reply: neither outlives the run's end.
  OPENSSL_cleanse(buf, static_cast<size_t>(size));
  if (interrupt_signal != 0) {
    end_interrupted_session(buf);
    return ERROR_STATE;
  }
  // A time limit that passed stays the run's error whatever the
  // terminator's write meets; any other error gives way to a failed write.
  int cause = error_num;
  write_terminator(buf);
  // A signal that came during the terminator's write: the board is told
  // under the grace.
  if (interrupt_signal != 0) {
    end_interrupted_session(buf);
    return ERROR_STATE;
  }
  if (cause == ERR_REPLY_TIMEOUT) error_num = cause;
  return ERROR_STATE;
}

void end_interrupted_session(char* buf) {
  error_num = ERR_INTERRUPTED;
  if (!session_open || terminator_written || board_grace) return;
  board_grace = true;
  write_terminator(buf);
  error_num = ERR_INTERRUPTED;
}

namespace {

// The value of each byte as a digit of the table "0123456789ABCDEF", or -1.
struct digit_table {
  signed char value[256];
};
constexpr digit_table make_digit_table() {
  digit_table t{};
  const char digits[] = "0123456789ABCDEF";
  for (int c = 0; c < 256; c++) t.value[c] = -1;
  for (int d = 0; d < 16; d++) t.value[static_cast<unsigned char>(digits[d])] = static_cast<signed char>(d);
  return t;
}
constexpr digit_table kDigits = make_digit_table();

}  // namespace

int xtoi(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  unsigned sum = 0;
  unsigned shift = 0;
  for (size_t i = strlen(text); i-- > 0; shift += 4) {
    int digit = kDigits.value[static_cast<unsigned char>(text[i])];
    if (digit < 0) return -1;
    // Digits past the eighth from the right no longer fit an int.
    if (shift < 32) sum |= static_cast<unsigned>(digit) << shift;
  }
  return static_cast<int>(sum & 0x7fffffffu);
}
