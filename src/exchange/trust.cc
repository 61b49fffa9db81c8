// Trust in the board's certificate, decided inside the handshake. Most boards
// carry a self-signed certificate, so the authorities alone would refuse them:
// a board is accepted when its key matches the pin recorded for it, or when the
// authorities vouch for its certificate and name, or, in tofu mode, on first
// use, when its pin is then recorded.
#include "trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "globals.h"
#include "key_pin.h"

namespace {

// The settings, read once by trust_read_settings.
trust_mode mode = TRUST_TOFU;
// VELTRAX_CA_FILE; empty for the system's hashed certificate directory.
char ca_file[PATH_MAX];
// The pin file; empty when no place for it is known.
char pin_path[PATH_MAX];

// Consultations of the authorities since the last reset.
int authority_checks = 0;

// What the last handshake's check decided, for the report of a refusal.
enum refusal {
  REFUSED_NOTHING,
  REFUSED_NO_KEY,
  REFUSED_OTHER_PIN,
  REFUSED_NOT_RECORDED,
  REFUSED_PIN_FILE
};
refusal last_refusal = REFUSED_NOTHING;
// The pin the board presented and the one recorded for it.
char presented_pin[TRUST_PIN_SIZE];
char recorded_pin[TRUST_PIN_SIZE];
// errno of a pin file that could not be read.
int pin_file_errno = 0;

const char* board_name() {
  return server_name ? server_name : "";
}

// Writes one line to the log, when the log exists.
__attribute__((format(printf, 1, 2))) void log_line(const char* format, ...) {
  if (bio_out == nullptr) return;
  va_list args;
  va_start(args, format);
  BIO_vprintf(bio_out, format, args);
  va_end(args);
}

// Copies text into a path buffer; an empty result when it does not fit.
void set_path(char* path, const char* first, const char* rest) {
  int n = snprintf(path, PATH_MAX, "%s%s", first, rest);
  if (n < 0 || n >= PATH_MAX) path[0] = '\0';
}

// Reads pin lines from f, looking for board. Blank lines and '#' lines are
// skipped; in "<board> <pin>" the pin is what follows the last blank, so that
// a name may hold blanks. *ends_in_line_feed tells whether the last byte read
// was a line feed (or the file is empty).
pin_lookup scan_pins(FILE* f, const char* board, const char* pin, char* recorded,
                     bool* ends_in_line_feed) {
  pin_lookup found = PIN_NOT_RECORDED;
  char* line = nullptr;
  size_t room = 0;
  ssize_t n;
  *ends_in_line_feed = true;
  while ((n = getline(&line, &room, f)) > 0) {
    *ends_in_line_feed = line[n - 1] == '\n';
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0 || line[0] == '#') continue;
    char* blank = strrchr(line, ' ');
    if (blank == nullptr) continue;
    *blank = '\0';
    if (strcmp(line, board) != 0) continue;
    if (strcmp(blank + 1, pin) == 0) {
      recorded[0] = '\0';
      found = PIN_MATCHES;
      break;
    }
    if (found == PIN_NOT_RECORDED) {
      snprintf(recorded, TRUST_PIN_SIZE, "%s", blank + 1);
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

// Makes the missing directories above path, each with mode 0700.
bool make_parent_dirs(const char* path) {
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return true;
  *slash = '\0';
  for (char* p = dir + 1;; p++) {
    if (*p != '/' && *p != '\0') continue;
    char end = *p;
    *p = '\0';
    if (mkdir(dir, 0700) == 0) {
      // The umask may have taken bits away; the mode is exactly 0700.
      chmod(dir, 0700);
    } else if (errno != EEXIST) {
      return false;
    }
    *p = end;
    if (end == '\0') return true;
  }
}

// Whether a board name can stand at the start of a pin line and be read back.
bool recordable(const char* board) {
  return board[0] != '\0' && board[0] != '#' && strpbrk(board, "\r\n") == nullptr;
}

// Whether the trusted authorities vouch for the chain and the certificate
// names the board's host: a dotted address against its IP addresses, a name
// against its DNS names. The authorities are looked up only here, and the
// system's store only through its hashed directory, one certificate at a time.
bool authorities_vouch(X509* leaf, STACK_OF(X509) * chain) {
  authority_checks++;
  const char* board = board_name();
  size_t host_len = strcspn(board, ":/");
  if (host_len == 0) return false;

  // Failures to load are no news for the log: the pin rule decides then.
  ERR_set_mark();
  bool vouched = false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  bool loaded = false;
  if (store != nullptr && ca_file[0] != '\0') {
    loaded = X509_STORE_load_file(store, ca_file) == 1;
  } else if (store != nullptr) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    const char* dir = getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    loaded = lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) == 1;
  }
  if (loaded && check != nullptr && X509_STORE_CTX_init(check, store, leaf, chain) == 1 &&
      X509_STORE_CTX_set_default(check, "ssl_server") == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    char ip[INET_ADDRSTRLEN];
    in_addr address;
    bool named = false;
    if (host_len < sizeof ip) {
      memcpy(ip, board, host_len);
      ip[host_len] = '\0';
    } else {
      ip[0] = '\0';
    }
    if (inet_pton(AF_INET, ip, &address) == 1) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, ip) == 1;
    } else {
      named = X509_VERIFY_PARAM_set1_host(param, board, host_len) == 1;
    }
    vouched = named && X509_verify_cert(check) == 1;
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_pop_to_mark();
  return vouched;
}

int refuse(X509_STORE_CTX* handshake, refusal why) {
  last_refusal = why;
  X509_STORE_CTX_set_error(handshake, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Tofu on a board met for the first time: records its pin and accepts. A pin
// that cannot be recorded does not stop the run; the log says so.
int accept_first_use(X509_STORE_CTX* handshake) {
  const char* board = board_name();
  if (pin_path[0] == '\0') {
    log_line(
        "Accepted the board %s on first use, but its key %s could not be recorded: no pin "
        "file is known (set VELTRAX_KNOWN_BOARDS or HOME)\n",
        board, presented_pin);
    return 1;
  }
  if (!recordable(board)) {
    log_line(
        "Accepted the board %s on first use, but its key %s could not be recorded in %s: "
        "the name cannot begin a line of the file\n",
        board, presented_pin, pin_path);
    return 1;
  }
  pin_lookup found = trust_record_pin(pin_path, board, presented_pin, recorded_pin);
  if (found == PIN_DIFFERS) return refuse(handshake, REFUSED_OTHER_PIN);
  if (found == PIN_UNREADABLE) {
    log_line("Accepted the board %s on first use, but its key %s could not be recorded in %s: %s\n",
             board, presented_pin, pin_path, strerror(errno));
    return 1;
  }
  log_line("Accepted the board %s on first use and recorded its key %s in %s\n", board,
           presented_pin, pin_path);
  return 1;
}

// The check, in place of the toolkit's chain verification: returns 1 to go on
// with the handshake, 0 to abort it.
int check_board(X509_STORE_CTX* handshake, void*) {
  last_refusal = REFUSED_NOTHING;
  presented_pin[0] = '\0';
  recorded_pin[0] = '\0';
  const char* board = board_name();
  if (mode == TRUST_NONE) {
    log_line("The certificate of the board %s was not checked (VELTRAX_TRUST is none)\n", board);
    return 1;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(handshake);
  std::string pin = spki_pin(leaf);
  if (pin.empty() || pin.size() >= sizeof presented_pin) return refuse(handshake, REFUSED_NO_KEY);
  memcpy(presented_pin, pin.c_str(), pin.size() + 1);
  // The recorded pin first: a match needs no authority.
  pin_lookup found = PIN_NOT_RECORDED;
  if (pin_path[0] != '\0') {
    found = trust_lookup_pin(pin_path, board, presented_pin, recorded_pin);
    pin_file_errno = errno;
  }
  if (found == PIN_MATCHES) return 1;
  if (authorities_vouch(leaf, X509_STORE_CTX_get0_untrusted(handshake))) return 1;
  if (found == PIN_DIFFERS) return refuse(handshake, REFUSED_OTHER_PIN);
  if (found == PIN_UNREADABLE) return refuse(handshake, REFUSED_PIN_FILE);
  if (mode == TRUST_STRICT) return refuse(handshake, REFUSED_NOT_RECORDED);
  return accept_first_use(handshake);
}

}  // namespace

bool trust_read_settings(char* err, size_t err_size) {
  const char* value = getenv("VELTRAX_TRUST");
  if (value == nullptr || strcmp(value, "tofu") == 0) {
    mode = TRUST_TOFU;
  } else if (strcmp(value, "strict") == 0) {
    mode = TRUST_STRICT;
  } else if (strcmp(value, "none") == 0) {
    mode = TRUST_NONE;
  } else {
    if (err != nullptr && err_size > 0) {
      int n =
          snprintf(err, err_size,
                   "VELTRAX_TRUST has an unknown value '%s' (use tofu, strict or none)\n", value);
      // A value too long for err still ends the message with its line feed.
      if (n >= static_cast<int>(err_size) && err_size >= 2) err[err_size - 2] = '\n';
    }
    return false;
  }

  const char* ca = getenv("VELTRAX_CA_FILE");
  set_path(ca_file, ca != nullptr ? ca : "", "");

  const char* known = getenv("VELTRAX_KNOWN_BOARDS");
  const char* xdg = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (known != nullptr && known[0] != '\0') {
    set_path(pin_path, known, "");
  } else if (xdg != nullptr && xdg[0] == '/') {
    // A relative XDG_CONFIG_HOME is no place at all.
    set_path(pin_path, xdg, "/veltrax/known_boards");
  } else if (home != nullptr && home[0] != '\0') {
    set_path(pin_path, home, "/.config/veltrax/known_boards");
  } else {
    pin_path[0] = '\0';
  }
  return true;
}

void trust_attach(SSL_CTX* ctx, SSL* s) {
  last_refusal = REFUSED_NOTHING;
  SSL_CTX_set_cert_verify_callback(ctx, check_board, nullptr);
  // With no peer verification asked for, the toolkit would go on with the
  // handshake whatever the check says.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (s != nullptr) SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
}

bool trust_rejected() {
  return last_refusal != REFUSED_NOTHING;
}

void trust_report_rejection(BIO* log) {
  const char* board = board_name();
  switch (last_refusal) {
    case REFUSED_NOTHING:
      return;
    case REFUSED_NO_KEY:
      BIO_printf(log, "The board %s presented no certificate with a usable key\n", board);
      return;
    case REFUSED_OTHER_PIN:
      BIO_printf(log, "The board %s presented the key %s; the key recorded for it in %s is %s\n",
                 board, presented_pin, pin_path, recorded_pin);
      return;
    case REFUSED_NOT_RECORDED:
      BIO_printf(log,
                 "The board %s presented the key %s; no authority vouches for it and no key is "
                 "recorded for it in %s (VELTRAX_TRUST is strict)\n",
                 board, presented_pin, pin_path[0] != '\0' ? pin_path : "any pin file");
      return;
    case REFUSED_PIN_FILE:
      BIO_printf(log, "The board %s presented the key %s; the pin file %s cannot be read: %s\n",
                 board, presented_pin, pin_path, strerror(pin_file_errno));
      return;
  }
}

void trust_reset() {
  mode = TRUST_TOFU;
  ca_file[0] = '\0';
  pin_path[0] = '\0';
  authority_checks = 0;
  last_refusal = REFUSED_NOTHING;
  presented_pin[0] = '\0';
  recorded_pin[0] = '\0';
  pin_file_errno = 0;
}

trust_mode trust_current_mode() {
  return mode;
}

const char* trust_pin_file() {
  return pin_path;
}

int trust_authority_checks() {
  return authority_checks;
}

pin_lookup trust_lookup_pin(const char* path, const char* board, const char* pin, char* recorded) {
  FILE* f = fopen(path, "re");
  if (f == nullptr)
    return (errno == ENOENT || errno == ENOTDIR) ? PIN_NOT_RECORDED : PIN_UNREADABLE;
  bool ends_in_line_feed;
  pin_lookup found = scan_pins(f, board, pin, recorded, &ends_in_line_feed);
  int scan_errno = errno;
  fclose(f);
  errno = scan_errno;
  return found;
}

pin_lookup trust_record_pin(const char* path, const char* board, const char* pin, char* recorded) {
  if (!make_parent_dirs(path)) return PIN_UNREADABLE;
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return PIN_UNREADABLE;

  // Everything from here to close() runs under the lock: the file is read
  // again, since another run may have recorded the board meanwhile.
  pin_lookup found = PIN_UNREADABLE;
  int saved_errno = 0;
  int reader = -1;
  FILE* f = nullptr;
  if (flock(fd, LOCK_EX) == 0 && lseek(fd, 0, SEEK_SET) == 0 && (reader = dup(fd)) >= 0 &&
      (f = fdopen(reader, "r")) != nullptr) {
    bool ends_in_line_feed;
    found = scan_pins(f, board, pin, recorded, &ends_in_line_feed);
    if (found == PIN_NOT_RECORDED) {
      // A last line without its line feed gets one first.
      iovec parts[] = {
          {const_cast<char*>("\n"), ends_in_line_feed ? 0u : 1u},
          {const_cast<char*>(board), strlen(board)},
          {const_cast<char*>(" "), 1},
          {const_cast<char*>(pin), strlen(pin)},
          {const_cast<char*>("\n"), 1},
      };
      size_t total = 0;
      for (const iovec& part : parts) total += part.iov_len;
      ssize_t written = writev(fd, parts, 5);
      found = (written == static_cast<ssize_t>(total)) ? PIN_MATCHES : PIN_UNREADABLE;
      if (found == PIN_UNREADABLE && written >= 0) errno = EIO;
    }
  }
  saved_errno = errno;
  if (f != nullptr) {
    fclose(f);
  } else if (reader >= 0) {
    close(reader);
  }
  close(fd);
  errno = saved_errno;
  return found;
}
