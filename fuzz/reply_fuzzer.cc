// A libFuzzer target over the reading of a board's replies: a board is
// outside input too. Each input is one reply, cut into the records that the
// board writes one at a time, with a secret the run remembers somewhere in
// it; the exchange's receiving state reads the records one after another, as
// the tool reads them after its commands, through the seam of the board's
// reads. For every record the status field decides as its rules say (no
// STATUS: error 11; four characters ten places after its 'S', all '0' or
// none: answered; anything else: error 12, with the board's own words kept);
// the words kept are printable and cut; and no record, no log line and no
// word shows a byte of the secret, whole or in part, wherever the cuts fall.
//
// Input layout: one byte of flags (bits 0-1: the records less one; bit 2:
// -v; bit 3: the terminator command already sent), one byte for the secret's
// length (1 to 12), its bytes (each from 0x80 up: nothing else of the reply
// holds such a byte), two bytes for where it goes in the reply, one byte per
// cut, then the reply's bytes (each below 0x80; a NUL ends the text that a
// record shows, as the board's NUL does).
#include <openssl/bio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_io.h"
#include "board_reply.h"
#include "errors.h"
#include "exchange.h"
#include "globals.h"
#include "mask.h"
#include "states.h"

namespace {

// Stops on a broken promise, so that libFuzzer keeps the input that broke it.
void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "reply_fuzzer: %s\n", what);
  abort();
}

uint8_t take(const uint8_t* data, size_t size, size_t* pos) {
  return *pos < size ? data[(*pos)++] : 0;
}

// The records the board writes, read in turn; a record longer than a read
// asks for stays for the next read, as the rest of a TLS record does.
std::vector<std::string> records;
size_t next_record = 0;
size_t record_offset = 0;

int fuzz_read(SSL*, void* data, int len) {
  check(len > 0, "a read of no room");
  if (next_record >= records.size()) return BOARD_CLOSED;
  const std::string& r = records[next_record];
  size_t n = r.size() - record_offset;
  if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
  memcpy(data, r.data() + record_offset, n);
  record_offset += n;
  if (record_offset == r.size()) {
    next_record++;
    record_offset = 0;
  }
  return static_cast<int>(n);
}

// Whether text holds a byte from 0x80 up: a byte of the secret.
bool shows_secret(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// A word kept of a reply: no control byte, no more than its bound, none of
// the secret.
void check_word(const std::string& word) {
  check(word.size() <= REPLY_WORD_MAX, "a word longer than its bound");
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 && u != 0x7f, "a word with a control byte");
  }
  check(!shows_secret(word), "a word that shows the secret");
}

// What the status check must decide for the text a record shows (its line
// feed added): -1 when it is answered, else the error.
int expected_error(const std::string& text) {
  size_t status = text.find("STATUS");
  if (status == std::string::npos) return ERR_CORRUPT_RESPONSE;
  std::string field = status + 10 < text.size() ? text.substr(status + 10, 4) : "";
  return field.find_first_not_of('0') == std::string::npos ? -1 : ERR_BOARD_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Records shown with -v go to standard output: not the fuzzer's.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_run_state();
  size_t pos = 0;
  uint8_t options = take(data, size, &pos);
  size_t count = 1 + (options & 3);
  std::string secret;
  size_t secret_len = 1 + take(data, size, &pos) % 12;
  for (size_t i = 0; i < secret_len; i++) {
    secret += static_cast<char>(0x80 | take(data, size, &pos));
  }
  size_t at = take(data, size, &pos);
  at = at << 8 | take(data, size, &pos);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < count; i++) cuts.push_back(take(data, size, &pos));
  std::string reply;
  for (; pos < size; pos++) reply += static_cast<char>(data[pos] & 0x7f);
  reply.insert(at % (reply.size() + 1), secret);

  // The reply cut into its records: each cut a share of what is left, none
  // empty (a read that returns nothing is a closed connection).
  records.clear();
  next_record = 0;
  record_offset = 0;
  size_t begin = 0;
  for (size_t cut : cuts) {
    size_t left = reply.size() - begin;
    if (left < 2) break;
    size_t len = 1 + cut % (left - 1);
    records.push_back(reply.substr(begin, len));
    begin += len;
  }
  if (begin < reply.size()) records.push_back(reply.substr(begin));

  mask_remember_value(secret);
  BIO* log = BIO_new(BIO_s_mem());
  bio_out = log;
  board_read = fuzz_read;
  static char buf[BUFFER_SIZE];
  memset(buf, 0, sizeof buf);
  bool refused = false;
  while (next_record < records.size()) {
    verbose = (options & 4) ? 1 : 0;
    if (options & 8) flags |= FLAG_TERMINATOR_SENT;
    error_num = -1;
    // The text this read shows: up to the room of a read, up to its NUL.
    const std::string& r = records[next_record];
    std::string piece = r.substr(record_offset, BUFFER_SIZE - 2);
    std::string text = piece.substr(0, strnlen(piece.c_str(), piece.size())) + "\n";
    int next = receive_state(nullptr, buf, BUFFER_SIZE);
    int expected = expected_error(text);
    if (expected < 0) {
      check(next == ((options & 8) ? END_STATE : START_STATE), "an answer read as a failure");
      check(error_num == -1, "an error for an answer");
    } else {
      check(next == SHUT_DOWN_STATE, "a failure read as an answer");
      check(error_num == expected, "another error than the status gives");
    }
    if (expected == ERR_BOARD_ERROR && !refused) {
      refused = true;
      const reply_words& words = refusing_reply();
      check(words.seen, "a refusal whose words were not kept");
      check_word(words.status);
      check_word(words.message);
    }
  }
  char* shown = nullptr;
  long len = BIO_get_mem_data(log, &shown);
  std::string logged(shown, static_cast<size_t>(len));
  if (shows_secret(logged)) {
    fprintf(stderr, "reply_fuzzer: the log shows a byte of the secret\n%s\n", logged.c_str());
    abort();
  }
  BIO_free(log);
  bio_out = nullptr;
  board_read = tls_read;
  reset_run_state();
  return 0;
}
