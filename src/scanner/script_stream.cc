// The script's stream: the scanner's bytes through script_read, into the
// scanner's blocks.
#include "script_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "globals.h"

script_read_fn script_read = read;

namespace {

// The stream that open_script_stream made last and its descriptor, until it
// is closed.
FILE* script_stream = nullptr;
int script_stream_fd = -1;

int cookie_fd(void* cookie) {
  return static_cast<int>(reinterpret_cast<intptr_t>(cookie));
}

// Fills the stream's buffer: the count, 0 at the end of the script, -1 for a
// read that failed.
ssize_t read_script(void* cookie, char* buf, size_t n) {
  for (;;) {
    ssize_t got = script_read(cookie_fd(cookie), buf, n);
    if (got >= 0 || errno != EINTR || interrupt_signal != 0) return got;
  }
}

int close_script(void* cookie) {
  if (cookie_fd(cookie) == script_stream_fd) {
    script_stream = nullptr;
    script_stream_fd = -1;
  }
  return close(cookie_fd(cookie));
}

}  // namespace

FILE* open_script_stream(int fd, size_t buffer_size, char* stream_buffer) {
  cookie_io_functions_t calls = {read_script, nullptr, nullptr, close_script};
  FILE* in = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "rb", calls);
  if (in == nullptr) {
    close(fd);
    return nullptr;
  }
  setvbuf(in, stream_buffer, _IOFBF, buffer_size);
  script_stream = in;
  script_stream_fd = fd;
  return in;
}

ssize_t read_script_bytes(FILE* in, void* buf, size_t n) {
  if (in == script_stream) {
    return read_script(reinterpret_cast<void*>(static_cast<intptr_t>(script_stream_fd)),
                       static_cast<char*>(buf), n);
  }
  size_t got = fread(buf, 1, n, in);
  if (got > 0) return static_cast<ssize_t>(got);
  return ferror(in) ? -1 : 0;
}
