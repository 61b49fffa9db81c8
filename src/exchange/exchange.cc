// The exchange with the board: write one text, read one reply, check its
// status, and end an exchange that failed with the terminator command.
#include "exchange.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board_io.h"
#include "board_reply.h"
#include "errors.h"
#include "globals.h"
#include "mask.h"
#include "messages.h"
#include "states.h"
#include "trust.h"

namespace {

// While shut_down_state writes the terminator command: the code of the error
// that the terminator follows; -1 otherwise.
int terminator_after = -1;
// While the tool writes a terminator command of its own, after an error or
// an interruption: it is none of the script's commands.
bool own_terminator = false;
// Why the last read failed (error 10), kept for the report of a terminator
// command that then could not be written either.
board_io_cause read_failure = {SSL_ERROR_NONE, 0, 0, false};
// The error that a failed write of the terminator command followed; -1 while
// there is none.
int error_before_terminator = -1;

void reset_exchange() {
  terminator_after = -1;
  error_before_terminator = -1;
  own_terminator = false;
  read_failure = {SSL_ERROR_NONE, 0, 0, false};
  board_cause = {SSL_ERROR_NONE, 0, 0, false};
}

// The system's errors that say what the board did to the connection.
struct errno_phrase {
  int sys_errno;
  const char* phrase;
};

const errno_phrase kConnectionErrors[] = {
    {ECONNRESET, "the board reset the connection"},
    {EPIPE, "the board had closed the connection"},
};

// The TLS library's reasons that mean the board and the tool share no
// protocol version or no cipher suite, and an alert that says so.
const int kMismatchReasons[] = {
    SSL_R_UNSUPPORTED_PROTOCOL,  SSL_R_NO_PROTOCOLS_AVAILABLE,  SSL_R_WRONG_SSL_VERSION,
    SSL_R_VERSION_TOO_LOW,       SSL_R_VERSION_TOO_HIGH,        SSL_R_NO_CIPHERS_AVAILABLE,
    SSL_R_WRONG_CIPHER_RETURNED, SSL_R_UNKNOWN_CIPHER_RETURNED, SSL_R_NO_SHARED_CIPHER,
};
const int kMismatchAlerts[] = {SSL_AD_HANDSHAKE_FAILURE, SSL_AD_PROTOCOL_VERSION,
                               SSL_AD_INSUFFICIENT_SECURITY};

// The alert that the board sent, when the cause is one; -1 otherwise.
int alert_of(unsigned long tls_error) {
  if (tls_error == 0 || ERR_GET_LIB(tls_error) != ERR_LIB_SSL) return -1;
  int reason = ERR_GET_REASON(tls_error);
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return -1;
  return reason - SSL_AD_REASON_OFFSET;
}

bool is_mismatch(unsigned long tls_error) {
  int alert = alert_of(tls_error);
  for (int a : kMismatchAlerts) {
    if (alert == a) return true;
  }
  if (tls_error == 0 || ERR_GET_LIB(tls_error) != ERR_LIB_SSL) return false;
  for (int r : kMismatchReasons) {
    if (ERR_GET_REASON(tls_error) == r) return true;
  }
  return false;
}

const char* version_name(int version) {
  switch (version) {
    case SSL3_VERSION:
      return "SSL 3.0";
    case TLS1_VERSION:
      return "TLS 1.0";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      return "an unknown version";
  }
}

// The protocol versions the connection offered the board: its bounds, where 0
// stands for the oldest and the newest the library has.
std::string offered_versions() {
#ifdef OPENSSL_NO_SSL3
  constexpr int kOldest = TLS1_VERSION;
#else
  constexpr int kOldest = SSL3_VERSION;
#endif
  int low = ssl != nullptr ? static_cast<int>(SSL_get_min_proto_version(ssl)) : 0;
  int high = ssl != nullptr ? static_cast<int>(SSL_get_max_proto_version(ssl)) : 0;
  if (low == 0) low = kOldest;
  if (high == 0) high = TLS1_3_VERSION;
  std::string text = "the tool offered ";
  text += version_name(low);
  if (high != low) {
    text += " to ";
    text += version_name(high);
  } else {
    text += " only";
  }
  return text;
}

// Why a call failed, in words: the alert the board sent, the TLS library's
// reason, or what the system said of the connection.
std::string cause_of(const board_io_cause& f) {
  if (f.ssl_error == SSL_ERROR_ZERO_RETURN) return "the board ended the TLS session";
  int alert = alert_of(f.tls_error);
  if (alert >= 0) {
    return std::string("the board sent the alert \"") + SSL_alert_desc_string_long(alert) + "\"";
  }
  if (f.tls_error != 0 && ERR_GET_LIB(f.tls_error) == ERR_LIB_SSL &&
      ERR_GET_REASON(f.tls_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return "the board closed the connection without ending the TLS session";
  }
  if (f.tls_error != 0 && !ERR_SYSTEM_ERROR(f.tls_error)) {
    const char* reason = ERR_reason_error_string(f.tls_error);
    if (reason != nullptr) return reason;
  }
  if (f.sys_errno != 0) {
    std::string system_text = strerror(f.sys_errno);
    for (const errno_phrase& e : kConnectionErrors) {
      if (e.sys_errno == f.sys_errno) return std::string(e.phrase) + " (" + system_text + ")";
    }
    return system_text;
  }
  if (f.ssl_error == SSL_ERROR_SYSCALL) return "the board closed the connection";
  return "no cause was given";
}

// Words for the write that failed, kept in send_failure for the report:
// what was being written and why it failed; for the terminator command after
// another error, that error too, and the read's cause when the error was the
// read's.
void describe_failed_write(int first_error) {
  add_run_state_reset(reset_exchange);
  const board_io_cause& f = board_cause;
  std::string what;
  std::string cause = cause_of(f);
  // The declaration is the first text written, and the handshake happens in
  // its write; a run goes no further when that write fails.
  bool declaration = first_error < 0 && num_commands == 0;
  if (declaration && !f.handshake_done) {
    what = "the handshake with the board failed";
    if (is_mismatch(f.tls_error)) cause += "; " + offered_versions();
  } else if (first_error >= 0) {
    what = std::string("writing the terminator command failed after the error \"") +
           error_message(first_error) + "\"";
    if (first_error == ERR_RECEIVE_FAILED && read_failure.ssl_error != SSL_ERROR_NONE) {
      cause = cause_of(read_failure);
    }
  } else if (declaration) {
    what = "writing the XML declaration failed";
  } else {
    what = "writing the command at line " + std::to_string(last_command.start.line) + " failed";
  }
  snprintf(send_failure, sizeof send_failure, "%s: %s", what.c_str(), cause.c_str());
}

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
  own_terminator = true;
  send_state(nullptr, buf, static_cast<int>(sizeof kTerminator - 1));
  own_terminator = false;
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
  // A command of the script (not the declaration, which comes before the
  // first, nor a terminator of the tool's own) counts as sent once the
  // write is tried with the board holding a session, or moved bytes: a
  // write that fails halfway may have reached the board.
  // A write asked for after a signal interrupted the run gives up before
  // its first byte.
  bool script_text = num_commands > 0 && !own_terminator;
  bool may_reach = session_open && (interrupt_signal == 0 || board_grace);
  int written = board_write(ssl, sent, static_cast<int>(sent_len));
  if (script_text && (may_reach || written > 0)) commands_sent++;
  // The secrets of what was sent are hidden wherever they come back.
  mask_remember_sent(sent, sent_len);
  if (send_text_len > 0) {
    explicit_bzero(send_text, send_text_len);
    send_text_len = 0;
  }
  if (written <= 0) {
    error_num = failed_write_code(written);
    if (error_num == ERR_SEND_FAILED) describe_failed_write(terminator_after);
    clear_text(buf, len, size);
    return after_failed_write(written);
  }
  session_open = true;
  if (terminator) terminator_written = true;
  if (verbose) print_traffic_record("Sending", written, buf, true);
  clear_text(buf, len, size);
  return RECEIVE_STATE;
}

bool handshake_alone() {
  int done = tls_handshake(ssl);
  if (done == 1 && !trust_rejected()) return true;
  // A board refused once the handshake was done has been cut off; the
  // handshake itself completed.
  error_num = done == 1 ? ERR_UNTRUSTED_BOARD : failed_write_code(done);
  if (error_num == ERR_SEND_FAILED) describe_failed_write(terminator_after);
  return false;
}

int receive_state(FILE*, char* buf, int size) {
  clear_text(buf, strnlen(buf, static_cast<size_t>(size)), size);
  int received = board_read(ssl, buf, size - 2);
  if (received <= 0) {
    error_num = failed_read_code(received);
    read_failure = board_cause;
    add_run_state_reset(reset_exchange);
    return SHUT_DOWN_STATE;
  }
  // The reply is text: it ends at its first NUL, and one line feed follows it.
  size_t len = strnlen(buf, static_cast<size_t>(received));
  // A remembered value that the board's reply splits across its records
  // shows in none of them, not even in part: the records are followed as the
  // board wrote them, past a NUL too.
  reply_edges edges = mask_reply_record(buf, static_cast<size_t>(received));
  buf[len++] = '\n';
  buf[len] = '\0';
  int count = static_cast<int>(len);
  if (verbose) print_reply_record(count, buf, edges, true);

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
  note_refusing_reply(buf, len, edges);
  print_reply_record(count, buf, edges, false);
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
  terminator_after = cause;
  write_terminator(buf);
  terminator_after = -1;
  if (error_num == ERR_SEND_FAILED && cause != ERR_SEND_FAILED) {
    add_run_state_reset(reset_exchange);
    error_before_terminator = cause;
  }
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

int error_before_failed_terminator() {
  return error_before_terminator;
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
