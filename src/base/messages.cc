// The tool's messages on the console, on standard error and in the log.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "globals.h"
#include "mask.h"

namespace {

// Where a message goes.
enum message_places { TO_LOG = 1, TO_CONSOLE = 2, TO_STDERR = 4 };

// Room for nearly every message on the stack; a longer one (a long traffic
// record) is formatted again into a string of its size.
constexpr size_t kShortMessage = 1024;

// Writes n bytes of text to the log, whole. A log that cannot be written
// (a full disk) is said on standard error with the system's reason, once,
// and decides the run's exit status; the run goes on.
void write_log(const char* text, int n) {
  if (n == 0) return;
  errno = 0;
  if (BIO_write(bio_out, text, n) == n || log_write_errno != 0) return;
  log_write_errno = errno != 0 ? errno : EIO;
  stderr_only("Cannot write output file: %s\n", strerror(log_write_errno));
}

// Formats the message once and writes the same bytes to each of places:
// standard output or standard error first, then the log. A log that is not
// open yet gets nothing.
VELTRAX_PRINTF(2, 0) void write_message(int places, const char* format, va_list args) {
  char short_text[kShortMessage];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(short_text, sizeof short_text, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  size_t len = static_cast<size_t>(n);
  const char* text = short_text;
  std::string long_text;
  if (len >= sizeof short_text) {
    long_text.resize(len);
    vsnprintf(long_text.data(), len + 1, format, again);
    text = long_text.data();
  }
  va_end(again);
  if (places & TO_CONSOLE) fwrite(text, 1, len, stdout);
  if (places & TO_STDERR) fwrite(text, 1, len, stderr);
  if ((places & TO_LOG) && bio_out != nullptr) write_log(text, n);
}

}  // namespace

void console_and_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(TO_CONSOLE | TO_LOG, format, args);
  va_end(args);
}

void log_only(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(TO_LOG, format, args);
  va_end(args);
}

void console_only(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(TO_CONSOLE, format, args);
  va_end(args);
}

void stderr_only(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(TO_STDERR, format, args);
  va_end(args);
}

void stderr_and_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_message(TO_STDERR | TO_LOG, format, args);
  va_end(args);
}

void print_traffic_record(const char* kind, int count, const char* text, bool to_console) {
  // Scripts carry the board's credentials: what is shown never holds them.
  // A board that echoes a credential value shows the mask in its place; the
  // text is then no longer bounded by the buffer, and neither is its mask.
  static char masked[MASKED_BUFFER_SIZE];
  std::string unechoed;
  std::vector<char> room;
  const char* shown_text = mask_remembered(text, &unechoed);
  char* out = masked;
  size_t out_size = sizeof masked;
  if (shown_text != text) {
    room.resize(masked_size(unechoed.size()));
    out = room.data();
    out_size = room.size();
  }
  const char* shown = mask_secrets(shown_text, out, out_size);
  if (to_console) {
    console_and_log("%s (%d):\n%s\n", kind, count, shown);
  } else {
    log_only("%s (%d):\n%s\n", kind, count, shown);
  }
}
