// The pin file: its format, the lookup of a board, and the locked append of a
// new board with the directories it needs.
#include "pin_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The system's text of errno, for a file that cannot be read or written.
pin_lookup unreadable(std::string* err) {
  *err = strerror(errno);
  return PIN_UNREADABLE;
}

// Reads pin lines from f, looking for board. *ends_in_line_feed tells whether
// the last byte read was a line feed (or the file is empty). errno is kept
// when the read fails.
pin_lookup scan_pins(FILE* f, const std::string& board, const std::string& pin,
                     std::string* recorded, bool* ends_in_line_feed) {
  pin_lookup found = PIN_NOT_RECORDED;
  char* line = nullptr;
  size_t room = 0;
  ssize_t n;
  *ends_in_line_feed = true;
  while ((n = getline(&line, &room, f)) > 0) {
    size_t len = static_cast<size_t>(n);
    *ends_in_line_feed = line[len - 1] == '\n';
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0 || line[0] == '#') continue;
    char* blank = strrchr(line, ' ');
    if (blank == nullptr) continue;
    *blank = '\0';
    if (board != line) continue;
    if (pin == blank + 1) {
      recorded->clear();
      found = PIN_MATCHES;
      break;
    }
    if (found == PIN_NOT_RECORDED) {
      *recorded = blank + 1;
      found = PIN_DIFFERS;
    }
  }
  int read_errno = errno;
  bool failed = ferror(f) != 0;
  free(line);
  if (failed) {
    errno = read_errno;
    return PIN_UNREADABLE;
  }
  return found;
}

// Makes the missing directories above path, each with mode 0700; errno is
// kept when one cannot be made.
bool make_parent_dirs(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string dir = path.substr(0, slash);
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    std::string part = dir.substr(0, end);
    if (mkdir(part.c_str(), 0700) == 0) {
      // The umask may have taken bits away; the mode is exactly 0700.
      chmod(part.c_str(), 0700);
    } else if (errno != EEXIST) {
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

// Appends the board's line to the locked file at fd, read through f; a last
// line without its line feed gets one first.
pin_lookup append_pin(int fd, const std::string& board, const std::string& pin,
                      bool ends_in_line_feed) {
  iovec parts[] = {
      {const_cast<char*>("\n"), ends_in_line_feed ? 0u : 1u},
      {const_cast<char*>(board.data()), board.size()},
      {const_cast<char*>(" "), 1},
      {const_cast<char*>(pin.data()), pin.size()},
      {const_cast<char*>("\n"), 1},
  };
  size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  ssize_t written = writev(fd, parts, 5);
  if (written == static_cast<ssize_t>(total)) return PIN_MATCHES;
  if (written >= 0) errno = EIO;
  return PIN_UNREADABLE;
}

}  // namespace

pin_lookup pin_file_lookup(const std::string& path, const std::string& board,
                           const std::string& pin, std::string* recorded, std::string* err) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    return (errno == ENOENT || errno == ENOTDIR) ? PIN_NOT_RECORDED : unreadable(err);
  }
  bool ends_in_line_feed;
  pin_lookup found = scan_pins(f, board, pin, recorded, &ends_in_line_feed);
  int scan_errno = errno;
  fclose(f);
  errno = scan_errno;
  return found == PIN_UNREADABLE ? unreadable(err) : found;
}

pin_lookup pin_file_record(const std::string& path, const std::string& board,
                           const std::string& pin, std::string* recorded, std::string* err) {
  if (!make_parent_dirs(path)) return unreadable(err);
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return unreadable(err);

  // Everything from here to close() runs under the lock: the file is read
  // again, since another run may have recorded the board meanwhile.
  pin_lookup found = PIN_UNREADABLE;
  int reader = -1;
  FILE* f = nullptr;
  if (flock(fd, LOCK_EX) == 0 && lseek(fd, 0, SEEK_SET) == 0 && (reader = dup(fd)) >= 0 &&
      (f = fdopen(reader, "r")) != nullptr) {
    bool ends_in_line_feed;
    found = scan_pins(f, board, pin, recorded, &ends_in_line_feed);
    if (found == PIN_NOT_RECORDED) found = append_pin(fd, board, pin, ends_in_line_feed);
  }
  int saved_errno = errno;
  if (f != nullptr) {
    fclose(f);
  } else if (reader >= 0) {
    close(reader);
  }
  close(fd);
  errno = saved_errno;
  return found == PIN_UNREADABLE ? unreadable(err) : found;
}

bool pin_file_can_record(const std::string& board) {
  return !board.empty() && board[0] != '#' && board.find_first_of("\r\n") == std::string::npos;
}
