// The exchange with the board: write one text, read one reply, check its
// status, and end an exchange that failed with the terminator command.
#include <cstring>

#include "board_io.h"
#include "console.h"
#include "errors.h"
#include "globals.h"
#include "states.h"
#include "trust.h"

namespace {

// The terminator command written after an error in the script or a reply.
constexpr char kTerminator[] = "<END_QUARN/>\n";
// The status digits begin this many characters after the 'S' of STATUS.
constexpr size_t kStatusOffset = 10;
// The status field takes at most this many characters.
constexpr size_t kStatusDigits = 4;

// The code of a failed write: a handshake that the trust check refused has a
// code of its own, every other failure is a send failure.
int failed_write_code() { return trust_rejected() ? ERR_UNTRUSTED_BOARD : ERR_SEND_FAILED; }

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
  if (strstr(buf, "END_QUARN") != nullptr) flags |= FLAG_TERMINATOR_SENT;
  int written = board_write(ssl, buf, static_cast<int>(strlen(buf)));
  if (written <= 0) {
    error_num = failed_write_code();
    return ERROR_STATE;
  }
  if (verbose) print_traffic_record("Sending", written, buf, true);
  memset(buf, 0, static_cast<size_t>(size));
  return RECEIVE_STATE;
}

int receive_state(FILE*, char* buf, int size) {
  memset(buf, 0, static_cast<size_t>(size));
  int received = board_read(ssl, buf, size - 2);
  if (received <= 0) {
    error_num = ERR_RECEIVE_FAILED;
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
    memset(buf, 0, static_cast<size_t>(size));
    return (flags & FLAG_TERMINATOR_SENT) ? END_STATE : START_STATE;
  }
  // A board error is always logged with the reply that carried it, and the
  // traffic is logged from here on.
  error_num = ERR_BOARD_ERROR;
  print_traffic_record("Receiving", count, buf, false);
  verbose++;
  return SHUT_DOWN_STATE;
}

int shut_down_state(FILE*, char* buf, int) {
  memcpy(buf, kTerminator, sizeof kTerminator);
  send_state(nullptr, buf, static_cast<int>(sizeof kTerminator - 1));
  return ERROR_STATE;
}

int xtoi(char* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (char* p = text; *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  unsigned sum = 0;
  unsigned shift = 0;
  for (size_t i = strlen(text); i-- > 0; shift += 4) {
    const char* digit = strchr(kDigits, text[i]);
    if (digit == nullptr) return -1;
    // Digits past the eighth from the right no longer fit an int.
    if (shift < 32) sum |= static_cast<unsigned>(digit - kDigits) << shift;
  }
  return static_cast<int>(sum & 0x7fffffffu);
}
