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

// Copies text into shown with every control byte but TAB, CR and LF, and
// DEL, spelled as \xhh: a board's bytes are shown on the terminal and in the
// log, never obeyed by them (an escape sequence, a forged line). Bytes from
// 0x80 up stay as they are: they carry UTF-8.
void show_control_bytes(const char* text, std::string* shown) {
  static const char kHex[] = "0123456789abcdef";
  shown->clear();
  const char* run = text;
  const char* p = text;
  for (; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 0x20 && c != 0x7f) || c == '\t' || c == '\r' || c == '\n') continue;
    shown->append(run, static_cast<size_t>(p - run));
    char spelled[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    shown->append(spelled, sizeof spelled);
    run = p + 1;
  }
  shown->append(run, static_cast<size_t>(p - run));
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

namespace {

void print_record(const char* kind, int count, const char* text, reply_edges edges,
                  bool to_console) {
  // Scripts carry the board's credentials: what is shown never holds them.
  // The room is kept from one record to the next, so that a run's records
  // allocate only while they grow.
  static std::string masked;
  static std::string shown;
  size_t room = masked_size(strlen(text));
  if (masked.size() < room) masked.resize(room);
  show_control_bytes(mask_reply_secrets(text, edges, masked.data(), masked.size()), &shown);
  if (to_console) {
    console_and_log("%s (%d):\n%s\n", kind, count, shown.c_str());
  } else {
    log_only("%s (%d):\n%s\n", kind, count, shown.c_str());
  }
}

}  // namespace

void print_traffic_record(const char* kind, int count, const char* text, bool to_console) {
  print_record(kind, count, text, {0, 0, 0}, to_console);
}

void print_reply_record(int count, const char* text, reply_edges edges, bool to_console) {
  print_record("Receiving", count, text, edges, to_console);
}

std::string one_line_text(const char* text) {
  std::vector<char> masked(masked_size(strlen(text)));
  std::string shown;
  show_control_bytes(mask_secrets(text, masked.data(), masked.size()), &shown);
  for (char& c : shown) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return shown;
}
