// The pin file: its format, the lookup of a board, the checks of who could
// change the file, and the locked append of a new board with the directories
// it needs.
#include "pin_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_address.h"

namespace {

constexpr char kPinPrefix[] = "sha256//";
// The base64 of 32 bytes: 43 characters and one '='.
constexpr size_t kPinDigits = 43;

// Why a line is malformed.
constexpr char kTooLong[] = "it is longer than 4096 bytes";
constexpr char kNoPin[] = "it holds a board but no pin";
constexpr char kTooManyFields[] = "it holds more than a board and its pin";
constexpr char kBadPin[] = "its pin is not sha256// and the base64 of a SHA-256 digest";
constexpr char kNoBoard[] = "its board names no host and port that can be connected to";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The base64 digits, one look each: every pin of a pin file is checked.
struct base64_table {
  bool digit[256];
};

constexpr base64_table make_base64_table() {
  base64_table t{};
  for (int c = 0; c < 256; c++) {
    t.digit[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
  }
  return t;
}

constexpr base64_table kBase64 = make_base64_table();

bool is_base64(char c) {
  return kBase64.digit[static_cast<unsigned char>(c)];
}

// The fields of a line, up to a comment: at most three are kept, enough to
// tell "too many". *whole_first says whether the first field ended within text.
struct line_fields {
  std::string_view field[3];
  size_t count = 0;
};

line_fields split_fields(std::string_view text, bool* whole_first) {
  line_fields fields;
  *whole_first = false;
  size_t i = 0;
  while (fields.count < 3) {
    while (i < text.size() && is_blank(text[i])) i++;
    // A '#' at the start or after a blank begins a comment.
    if (i == text.size() || text[i] == '#') break;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) i++;
    fields.field[fields.count++] = text.substr(start, i - start);
    if (fields.count == 1) *whole_first = i < text.size();
  }
  return fields;
}

// The system's text of errno, for a file that cannot be read or written.
pin_file_result unreadable(pin_file_result result) {
  result.found = PIN_UNREADABLE;
  result.err = strerror(errno);
  return result;
}

// Why another user than the caller could change what st describes; null when
// none could.
const char* who_else_could_change(const struct stat& st, std::string* owner) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others can write it";
  if (st.st_uid != getuid() && st.st_uid != 0) {
    *owner = "it belongs to user " + std::to_string(st.st_uid) + ", neither you nor root";
    return owner->c_str();
  }
  return nullptr;
}

// The directory that holds the file at path.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Checks the directory dir, when it is there; false with the refusal in
// result.
bool directory_of_is_safe(const std::string& dir, pin_file_result* result) {
  struct stat st;
  // A directory that is not there yet is made for the owner alone.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  std::string owner;
  const char* why = who_else_could_change(st, &owner);
  if (why == nullptr) return true;
  result->found = PIN_UNSAFE;
  result->err = "the directory " + dir + " of the pin file is refused: " + why;
  return false;
}

// Checks the directory that holds path, when it is there; false with the
// refusal in result.
bool directory_is_safe(const std::string& path, pin_file_result* result) {
  return directory_of_is_safe(directory_of(path), result);
}

// Where the open file at fd is, its symbolic links resolved: the file that
// was opened, not what its name leads to now. Empty when it cannot be told.
std::string resolved_path(int fd, const std::string& path) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0 && target[0] == '/') return std::string(target, static_cast<size_t>(n));
  // Without /proc: the name resolved now.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string resolved = real;
  free(real);
  return resolved;
}

// Checks the directory of the file that path led to, its symbolic links
// followed, when it is another than that of path: whoever can change that
// directory can delete the file, and every board with it goes back to its
// first use. False with the refusal in result.
bool target_directory_is_safe(int fd, const std::string& path, pin_file_result* result) {
  std::string resolved = resolved_path(fd, path);
  if (resolved.empty()) {
    *result = unreadable(*result);
    return false;
  }
  std::string dir = directory_of(resolved);
  return dir == directory_of(path) || directory_of_is_safe(dir, result);
}

// Checks the open pin file at fd; false with the refusal in result.
bool file_is_safe(int fd, const std::string& path, pin_file_result* result) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *result = unreadable(*result);
    return false;
  }
  std::string owner;
  const char* why =
      S_ISREG(st.st_mode) ? who_else_could_change(st, &owner) : "it is not a regular file";
  if (why == nullptr) return true;
  result->found = PIN_UNSAFE;
  result->err = "the pin file " + path + " is refused: " + why;
  return false;
}

// Cuts the bytes of a file into lines, a block at a time, and hands each
// line to take without its line feed, with at most kPinLineMax + 1 of its
// bytes (one more than a line may hold, enough to tell it is too long). A
// line that a block cuts is kept until its end comes.
template <typename Take>
bool for_each_line(FILE* f, bool* ends_in_line_feed, Take take) {
  constexpr size_t kKept = kPinLineMax + 1;
  char block[16384];
  std::string cut;  // the start of the line that the last block cut
  bool in_line = false;
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) {
    *ends_in_line_feed = block[n - 1] == '\n';
    std::string_view rest(block, n);
    for (;;) {
      size_t lf = rest.find('\n');
      std::string_view piece = rest.substr(0, lf);
      if (lf == std::string_view::npos && piece.empty()) break;
      if (in_line || lf == std::string_view::npos) {
        cut.append(piece.substr(0, kKept - cut.size()));
        in_line = true;
      }
      if (lf == std::string_view::npos) break;
      take(in_line ? std::string_view(cut) : piece.substr(0, kKept));
      cut.clear();
      in_line = false;
      rest.remove_prefix(lf + 1);
    }
  }
  if (in_line) take(std::string_view(cut));
  return ferror(f) == 0;
}

// One line as the scan reads it: views into the line's text, and the
// board's key in the scan's own room.
struct line_view {
  pin_line_kind kind = PIN_LINE_NOTHING;
  std::string_view board;      // the first field as written; empty when it has none
  std::string_view board_key;  // empty when it names no board
  std::string_view pin;        // an entry's pin
  const char* problem = nullptr;
};

// The room a scan keys its boards in, from one line to the next.
struct key_room {
  std::string name;  // the first field, with the NUL that board_pin_key reads to
  std::string key;
};

line_view malformed_view(line_view v, const char* problem) {
  v.kind = PIN_LINE_MALFORMED;
  v.problem = problem;
  v.pin = {};
  return v;
}

// Reads one line where it stands; only its board is copied, to be keyed
// into room.
line_view view_pin_line(std::string_view text, bool too_long, key_room* room) {
  line_view v;
  if (!text.empty() && text.back() == '\r' && !too_long) text.remove_suffix(1);
  bool whole_first = false;
  line_fields fields = split_fields(text, &whole_first);
  if (fields.count == 0 && !too_long) return v;
  // The first field of a cut line counts only when the cut falls after it.
  if (fields.count > 0 && (whole_first || !too_long)) {
    v.board = fields.field[0];
    room->name.assign(v.board);
    board_pin_key(room->name.c_str(), &room->key);
    v.board_key = room->key;
  }
  if (too_long) return malformed_view(v, kTooLong);
  if (fields.count == 1) return malformed_view(v, kNoPin);
  if (fields.count > 2) return malformed_view(v, kTooManyFields);
  if (!pin_has_form(fields.field[1])) return malformed_view(v, kBadPin);
  // A NUL in the first field would end the name the connection reads early.
  if (v.board_key.empty() || v.board.find('\0') != std::string_view::npos) {
    return malformed_view(v, kNoBoard);
  }
  v.kind = PIN_LINE_ENTRY;
  v.pin = fields.field[1];
  return v;
}

// The pin file read once: what every lookup shares (the faults, or the
// refusal of the whole file), and the lines that name a board: each key and
// pin kept in one text, the lines ordered by a hash of their key and, for
// one hash, as the file orders them. Compact, as every fork of the fleet's
// helpers copies the page tables of what it takes; ordered by a number, not
// by the keys' texts, as the index is made at the start of every fleet.
struct indexed_line {
  uint32_t key_at = 0;  // the board's key, in pin_index::text
  uint32_t key_size = 0;
  uint32_t pin_at = 0;  // an entry's pin, in pin_index::text
  uint32_t pin_size = 0;
  long number = 0;        // its line in the file, from 1
  uint32_t key_hash = 0;  // of the board's key (key_hash)
  bool malformed = false;
};

// FNV-1a: a board's key, hashed the same way at every start.
uint32_t key_hash(std::string_view key) {
  uint32_t h = 2166136261u;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

struct pin_index {
  bool loaded = false;
  std::string path;
  // found is PIN_NOT_RECORDED when the file was read; else the whole file's
  // refusal (or a file that is not there), which every lookup returns.
  pin_file_result whole;
  std::string text;
  std::vector<indexed_line> lines;

  std::string_view key_of(const indexed_line& l) const {
    return {text.data() + l.key_at, l.key_size};
  }
  std::string_view pin_of(const indexed_line& l) const {
    return {text.data() + l.pin_at, l.pin_size};
  }
};

// Made once and never destroyed: a forked child that ends does not walk it
// to free it, which would copy every page of it that it shares.
pin_index& pin_snapshot = *new pin_index();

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

// Appends the board's line to the locked file at fd; a last line without its
// line feed gets one first.
bool append_pin(int fd, const std::string& board, const std::string& pin, bool ends_in_line_feed) {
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
  if (written == static_cast<ssize_t>(total)) return true;
  if (written >= 0) errno = EIO;
  return false;
}

// Opens the pin file at path to append to it, creating it for the owner alone
// when it is not there; -1 with errno set when it cannot be.
int open_for_append(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have taken bits away; the mode is exactly 0600.
    fchmod(fd, 0600);
    return fd;
  }
  if (errno != EEXIST) return -1;
  // Without waiting: a named pipe in its place is refused, not waited on.
  return open(path.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

bool pin_has_form(std::string_view pin) {
  constexpr size_t prefix = sizeof kPinPrefix - 1;
  if (pin.size() != prefix + kPinDigits + 1 || pin.substr(0, prefix) != kPinPrefix) return false;
  for (size_t i = prefix; i < prefix + kPinDigits; i++) {
    if (!is_base64(pin[i])) return false;
  }
  // 43 digits carry 258 bits: the last one holds 4 bits of the digest and two
  // zero bits, so only every fourth digit can end a digest.
  constexpr std::string_view kLastDigits = "AEIMQUYcgkosw048";
  return kLastDigits.find(pin[prefix + kPinDigits - 1]) != std::string_view::npos &&
         pin.back() == '=';
}

pin_line read_pin_line(std::string_view text, bool too_long) {
  key_room room;
  line_view v = view_pin_line(text, too_long, &room);
  pin_line line;
  line.kind = v.kind;
  line.board.assign(v.board);
  line.board_key.assign(v.board_key);
  line.pin.assign(v.pin);
  line.problem = v.problem;
  return line;
}

pin_file_result pin_file_scan(FILE* f, const std::string& board, const std::string& pin) {
  pin_file_result result;
  // A file of ten thousand boards is read by every run of a fleet: its
  // lines are read where they stand, and bytes are only copied for a line
  // that a block cut and for each board's key.
  bool matched = false;
  key_room room;
  long number = 0;
  bool read = for_each_line(f, &result.ends_in_line_feed, [&](std::string_view text) {
    number++;
    bool too_long = text.size() > kPinLineMax;
    line_view line = view_pin_line(text.substr(0, kPinLineMax), too_long, &room);
    bool of_board = !board.empty() && line.board_key == board;
    if (line.kind == PIN_LINE_MALFORMED) {
      result.faults.push_back({number, line.problem});
      if (of_board && result.board_line == 0) result.board_line = number;
    } else if (line.kind == PIN_LINE_ENTRY && of_board) {
      if (line.pin == pin) matched = true;
      if (result.recorded.empty()) result.recorded.assign(line.pin);
    }
  });
  if (!read) return unreadable(result);
  if (result.board_line != 0) {
    result.found = PIN_MALFORMED;
  } else if (matched) {
    result.found = PIN_MATCHES;
  } else if (!result.recorded.empty()) {
    result.found = PIN_DIFFERS;
  }
  if (result.found != PIN_DIFFERS) result.recorded.clear();
  return result;
}

namespace {

// Opens the pin file at path for a lookup, once it and the directories that
// hold it are checked; null, with the refusal (or nothing, for a file that
// is not there) in *result, when it cannot be read.
FILE* open_to_look_up(const std::string& path, pin_file_result* result) {
  if (!directory_is_safe(path, result)) return nullptr;
  // Without waiting: a named pipe in its place is refused, not waited on.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) *result = unreadable(*result);
    return nullptr;
  }
  FILE* f = nullptr;
  if (file_is_safe(fd, path, result) && target_directory_is_safe(fd, path, result)) {
    f = fdopen(fd, "r");
    if (f == nullptr) *result = unreadable(*result);
  }
  if (f == nullptr) close(fd);
  return f;
}

// The lines of the loaded index whose key hashes as board's does, in the
// file's order: board's lines, and those of any key of the same hash.
std::pair<std::vector<indexed_line>::const_iterator, std::vector<indexed_line>::const_iterator>
indexed_lines_of(std::string_view board) {
  const std::vector<indexed_line>& lines = pin_snapshot.lines;
  uint32_t hash = key_hash(board);
  auto before = [](const indexed_line& l, uint32_t h) { return l.key_hash < h; };
  auto after = [](uint32_t h, const indexed_line& l) { return h < l.key_hash; };
  auto first = std::lower_bound(lines.begin(), lines.end(), hash, before);
  return {first, std::upper_bound(first, lines.end(), hash, after)};
}

// The answer of the loaded index, as pin_file_scan would give it.
pin_file_result indexed_lookup(const std::string& board, const std::string& pin) {
  pin_file_result result = pin_snapshot.whole;
  if (result.found != PIN_NOT_RECORDED || board.empty()) return result;
  auto [first, last] = indexed_lines_of(board);
  const indexed_line* first_entry = nullptr;
  bool matched = false;
  for (auto l = first; l != last; ++l) {
    if (pin_snapshot.key_of(*l) != board) continue;
    // A malformed line of the board outweighs its entries: the first is named.
    if (l->malformed) {
      result.found = PIN_MALFORMED;
      result.board_line = l->number;
      return result;
    }
    if (first_entry == nullptr) first_entry = &*l;
    matched = matched || pin_snapshot.pin_of(*l) == pin;
  }
  if (matched) {
    result.found = PIN_MATCHES;
  } else if (first_entry != nullptr) {
    result.found = PIN_DIFFERS;
    result.recorded = std::string(pin_snapshot.pin_of(*first_entry));
  }
  return result;
}

// Keeps text at the end of the index's text; false when the text would pass
// what its offsets can hold.
bool keep_text(std::string_view text, uint32_t* at, uint32_t* size) {
  std::string& all = pin_snapshot.text;
  if (text.size() > UINT32_MAX - all.size()) return false;
  *at = static_cast<uint32_t>(all.size());
  *size = static_cast<uint32_t>(text.size());
  all.append(text);
  return true;
}

// Reads the lines of f into the index, then orders them by the hash of
// their key (one key's lines staying in the file's order); *too_big when its
// text would pass what the index's offsets hold.
bool index_lines(FILE* f, bool* too_big) {
  // Room for what a file of this size holds, made once: a key and a pin take
  // no more than their line, and an entry's line takes some 60 bytes (room
  // is made for one in every 48). Room left unused is never touched.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0 && st.st_size < UINT32_MAX) {
    pin_snapshot.text.reserve(static_cast<size_t>(st.st_size));
    pin_snapshot.lines.reserve(static_cast<size_t>(st.st_size) / 48);
  }
  key_room room;
  long number = 0;
  bool kept = true;
  bool read = for_each_line(f, &pin_snapshot.whole.ends_in_line_feed, [&](std::string_view text) {
    number++;
    bool too_long = text.size() > kPinLineMax;
    line_view line = view_pin_line(text.substr(0, kPinLineMax), too_long, &room);
    if (line.kind == PIN_LINE_MALFORMED)
      pin_snapshot.whole.faults.push_back({number, line.problem});
    bool names_a_board =
        line.kind == PIN_LINE_ENTRY || (line.kind == PIN_LINE_MALFORMED && !line.board_key.empty());
    if (!names_a_board) return;
    indexed_line l;
    l.number = number;
    l.key_hash = key_hash(line.board_key);
    l.malformed = line.kind == PIN_LINE_MALFORMED;
    kept = kept && keep_text(line.board_key, &l.key_at, &l.key_size) &&
           (l.malformed || keep_text(line.pin, &l.pin_at, &l.pin_size));
    pin_snapshot.lines.push_back(l);
  });
  std::sort(pin_snapshot.lines.begin(), pin_snapshot.lines.end(),
            [](const indexed_line& a, const indexed_line& b) {
              return a.key_hash != b.key_hash ? a.key_hash < b.key_hash : a.number < b.number;
            });
  *too_big = !kept;
  return read;
}

}  // namespace

void pin_file_load_index(const std::string& path) {
  pin_file_drop_index();
  pin_snapshot.loaded = true;
  pin_snapshot.path = path;
  pin_file_result& whole = pin_snapshot.whole;
  FILE* f = open_to_look_up(path, &whole);
  if (f == nullptr) return;
  bool too_big = false;
  if (!index_lines(f, &too_big)) {
    whole = unreadable(whole);
    pin_snapshot.text.clear();
    pin_snapshot.lines.clear();
  }
  fclose(f);
  // A file too big to index is read at each lookup, as without an index.
  if (too_big) pin_file_drop_index();
}

bool pin_file_indexed(const std::string& path) {
  return pin_snapshot.loaded && pin_snapshot.path == path;
}

void pin_file_drop_index() {
  pin_snapshot = pin_index();
}

pin_file_result pin_file_lookup(const std::string& path, const std::string& board,
                                const std::string& pin) {
  if (pin_file_indexed(path)) return indexed_lookup(board, pin);
  pin_file_result result;
  FILE* f = open_to_look_up(path, &result);
  if (f == nullptr) return result;
  result = pin_file_scan(f, board, pin);
  int scan_errno = errno;
  fclose(f);
  errno = scan_errno;
  return result;
}

pin_file_result pin_file_record(const std::string& path, const std::string& board,
                                const std::string& pin) {
  pin_file_result result;
  if (!make_parent_dirs(path)) return unreadable(result);
  if (!directory_is_safe(path, &result)) return result;
  int fd = open_for_append(path);
  if (fd < 0) return unreadable(result);
  if (!file_is_safe(fd, path, &result) || !target_directory_is_safe(fd, path, &result)) {
    close(fd);
    return result;
  }

  // Everything from here to close() runs under the lock: the file is read
  // again, since another run may have recorded the board meanwhile.
  int reader = -1;
  FILE* f = nullptr;
  bool ready = flock(fd, LOCK_EX) == 0 && lseek(fd, 0, SEEK_SET) == 0 && (reader = dup(fd)) >= 0 &&
               (f = fdopen(reader, "r")) != nullptr;
  if (!ready) {
    result = unreadable(result);
  } else {
    result = pin_file_scan(f, board, pin);
    if (result.found == PIN_NOT_RECORDED) {
      result.found =
          append_pin(fd, board, pin, result.ends_in_line_feed) ? PIN_MATCHES : PIN_UNREADABLE;
      if (result.found == PIN_UNREADABLE) result.err = strerror(errno);
    }
  }
  if (f != nullptr) {
    fclose(f);
  } else if (reader >= 0) {
    close(reader);
  }
  close(fd);
  return result;
}

bool pin_file_can_record(const std::string& board) {
  return !board.empty() && board[0] != '#' &&
         board.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos;
}
