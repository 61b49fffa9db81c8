// The fake board behind the board_write and board_read seams.
#include "fake_board.h"

#include <csignal>
#include <cstring>

#include "board_io.h"
#include "globals.h"

namespace {

// Replaces the TLS connection with functions working on the FakeBoard that current points to.
// Installing a board aims both seams at them; each write is recorded before its result is chosen,
// and reads use up the reply table. The test keeps ownership, so its board must outlive this use,
// and installing must come first because neither function checks current.
FakeBoard* current = nullptr;

// A failure as the board gives it; an interrupted call was interrupted by a signal.
int failure(int result) {
  // A signal number already set is kept; SIGTERM only fills in when there is none.
  if (result == BOARD_INTERRUPTED && interrupt_signal == 0) interrupt_signal = SIGTERM;
  return result;
}

int fake_write(SSL*, const void* data, int len) {
  FakeBoard& b = *current;
  size_t index = b.written.size();
  bool fails = b.fail_writes_from >= 0 && static_cast<int>(index) >= b.fail_writes_from;
  b.written.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
  b.grace.push_back(board_grace);
  // A listed result wins over fail_writes_from, which counts only past the table's end.
  if (index < b.write_results.size()) {
    int result = b.write_results[index];
    return result > 0 ? len : failure(result);
  }
  if (!fails) return len;
  board_cause = {SSL_ERROR_SYSCALL, 0, b.write_errno, true};
  return BOARD_FAILED;
}

int fake_read(SSL*, void* data, int len) {
  FakeBoard& b = *current;
  if (b.pending.empty()) {
    if (b.next_reply >= b.replies.size()) {
      // A board that ends the session says so.
      if (b.read_end == BOARD_CLOSED) board_cause = {SSL_ERROR_ZERO_RETURN, 0, 0, true};
      return failure(b.read_end);
    }
    b.pending = b.replies[b.next_reply++];
  }
  // A 10-byte reply read with len 4 comes back as 4, 4 and 2 bytes.
  size_t n = b.pending.size() < static_cast<size_t>(len) ? b.pending.size() : static_cast<size_t>(len);
  memcpy(data, b.pending.data(), n);
  b.pending.erase(0, n);
  return static_cast<int>(n);
}

}  // namespace

void install_fake_board(FakeBoard* board) {
  current = board;
  board_write = fake_write;
  board_read = fake_read;
}

void remove_fake_board() {
  current = nullptr;
  board_write = tls_write;
  board_read = tls_read;
}

std::string status_reply(const char* digits) {
  return std::string("<RESPONSE STATUS=\"0x") + digits + "\" MESSAGE='No error'/>";
}
