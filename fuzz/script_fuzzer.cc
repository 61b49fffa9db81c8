// A libFuzzer target over a whole played script: the bytes of a script run
// through the real driver, the scanner's states and the exchange states against
// a board that lives in this process and answers from the same input.
//
// Input layout: the script, then optionally the line "\n===board===\n" and the
// board's part. The board's part begins with one byte that picks the first
// write to fail ('1' to '9': that write and every one after it; any other
// byte: none), then holds the replies, separated by 0x1e (the ASCII record
// separator). An empty reply makes the read fail as if the board had closed
// the connection. A reply longer than a read asks for stays for
// the next read, as the rest of a record does. Once the replies are used up,
// every read gets a reply of status 0, so that the scanner is taken to the end
// of the script.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_io.h"
#include "driver.h"
#include "errors.h"
#include "globals.h"
#include "states.h"

namespace {

constexpr char kMarker[] = "\n===board===\n";
constexpr size_t kMarkerLen = sizeof kMarker - 1;
constexpr char kReplySeparator = '\x1e';
constexpr char kGoodReply[] = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>";

// The board of the input being played.
struct fuzz_board {
  const uint8_t* replies;  // the replies not read yet, separators included
  size_t replies_left;
  const char* pending;  // the part of the current reply not read yet
  size_t pending_left;
  bool replies_done;  // the table is used up: status 0 from here on
  int writes;         // writes attempted so far
  int fail_from;      // number of the first write that fails; 0: none
};

fuzz_board board;

// Stops the run on a broken promise of the exchange, so that libFuzzer keeps
// the input that broke it.
void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "script_fuzzer: %s\n", what);
  abort();
}

int fuzz_write(SSL*, const void* data, int len) {
  // Every text handed to the board is NUL-free text that fits the buffer:
  // a command of at most 2046 characters and its line feed.
  check(len > 0 && len <= BUFFER_SIZE - 1, "a write of an impossible length");
  check(memchr(data, '\0', static_cast<size_t>(len)) == nullptr, "a write that holds a NUL");
  // Past a command's text the buffer holds only zeros: the exchange clears
  // just the bytes a text used. (The terminator written after an error may
  // stand over a longer reply; the run ends after it.)
  static const char kTerminator[] = "<END_QUARN/>\n";
  bool terminator = len == sizeof kTerminator - 1 && memcmp(data, kTerminator, sizeof kTerminator - 1) == 0;
  if (data == buffer && !terminator) {
    for (int i = len; i < BUFFER_SIZE; i++) check(buffer[i] == '\0', "bytes left past a command's text");
  }
  board.writes++;
  if (board.fail_from > 0 && board.writes >= board.fail_from) return -1;
  return len;
}

// Takes the next reply of the table into pending; false when the table is
// used up.
bool next_reply() {
  if (board.replies_done) return false;
  if (board.replies_left == 0) {
    board.replies_done = true;
    return false;
  }
  const void* end = memchr(board.replies, kReplySeparator, board.replies_left);
  size_t n = end == nullptr ? board.replies_left
                            : static_cast<size_t>(static_cast<const uint8_t*>(end) - board.replies);
  board.pending = reinterpret_cast<const char*>(board.replies);
  board.pending_left = n;
  size_t used = end == nullptr ? n : n + 1;
  board.replies += used;
  board.replies_left -= used;
  return true;
}

int fuzz_read(SSL*, void* data, int len) {
  check(len > 0 && len <= BUFFER_SIZE - 2, "a read of an impossible length");
  // A reply is read into a buffer that is empty through and through.
  if (data == buffer) {
    for (int i = 0; i < BUFFER_SIZE; i++) check(buffer[i] == '\0', "a read into a buffer not cleared");
  }
  if (board.pending_left == 0) {
    if (next_reply()) {
      // An empty reply: the board has closed the connection.
      if (board.pending_left == 0) return 0;
    } else {
      board.pending = kGoodReply;
      board.pending_left = sizeof kGoodReply - 1;
    }
  }
  size_t n =
      board.pending_left < static_cast<size_t>(len) ? board.pending_left : static_cast<size_t>(len);
  memcpy(data, board.pending, n);
  board.pending += n;
  board.pending_left -= n;
  return static_cast<int>(n);
}

// Where the script ends and the board's part begins; size when there is no
// board's part.
size_t find_marker(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + kMarkerLen <= size; i++) {
    if (memcmp(data + i, kMarker, kMarkerLen) == 0) return i;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // error_state writes every report to standard output; millions of them
  // would only bury libFuzzer's own lines, which go to standard error.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  board_write = fuzz_write;
  board_read = fuzz_read;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t script_len = find_marker(data, size);
  board = fuzz_board();
  if (script_len < size) {
    const uint8_t* part = data + script_len + kMarkerLen;
    size_t part_len = size - script_len - kMarkerLen;
    if (part_len > 0) {
      if (part[0] >= '1' && part[0] <= '9') board.fail_from = part[0] - '0';
      board.replies = part + 1;
      board.replies_left = part_len - 1;
    }
  }

  reset_run_state();
  snprintf(app_name, sizeof app_name, "veltrax");
  bio_out = BIO_new(BIO_s_mem());
  check(bio_out != nullptr, "no memory for the log");

  // The stream only reads, so the input itself is never written. A zero size
  // is a valid empty stream as long as the buffer pointer is not null.
  static char empty[1];
  void* bytes = script_len > 0 ? const_cast<uint8_t*>(data) : static_cast<void*>(empty);
  FILE* in = fmemopen(bytes, script_len, "rb");
  check(in != nullptr, "fmemopen failed");

  do_commands(in, buffer, BUFFER_SIZE);

  // What the driver leaves behind is always within its bounds.
  check(error_num >= 0 && error_num < ERR_COUNT, "an error code outside the table");
  check(num_commands >= 0 && num_commands <= board.writes, "more commands than writes");
  check(memchr(buffer, '\0', BUFFER_SIZE) != nullptr, "the buffer lost its NUL");
  // A syntax error's place lies in the script or just after its last byte,
  // and a command's excerpt is cut to its size.
  if (errors_reported > 0 && error_detail_of(error_num) == DETAIL_POSITION) {
    size_t line_feeds = 0;
    for (size_t i = 0; i < script_len; i++) line_feeds += data[i] == '\n' ? 1 : 0;
    check(error_position.line >= 1 && static_cast<size_t>(error_position.line) <= line_feeds + 1,
          "a syntax error on a line the script does not have");
    check(
        error_position.column >= 1 && static_cast<size_t>(error_position.column) <= script_len + 1,
        "a syntax error in a column the script does not have");
  }
  check(strlen(last_command.text) <= COMMAND_EXCERPT_SIZE, "an excerpt longer than its size");

  fclose(in);
  BIO_free(bio_out);
  bio_out = nullptr;
  return 0;
}
