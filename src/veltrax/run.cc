// The run from start-up to teardown, and every way the process ends.
#include "run.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "connection.h"
#include "driver.h"
#include "errors.h"
#include "exchange.h"
#include "exit_status.h"
#include "globals.h"
#include "mask.h"
#include "messages.h"
#include "numbers.h"
#include "probe.h"
#include "result.h"
#include "scanner.h"
#include "script_stream.h"
#include "signals.h"
#include "states.h"
#include "substitution.h"
#include "toolkit_errors.h"
#include "trust.h"

namespace {

// The text that opens the exchange; the handshake happens inside its write.
constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\"?>\r\n";

// A log named after the board lives in the current directory: a name that
// would point anywhere else, or at the directory itself, names no such file.
// The board's name can come from the environment, so it must never decide
// which file elsewhere is emptied.
bool names_file_here(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

// Whether the file of st is the script that -f names: a log that is that
// very file would empty the script before it is read.
bool is_the_script(const struct stat& st) {
  struct stat script;
  return inputfilename != nullptr && stat(inputfilename, &script) == 0 &&
         script.st_dev == st.st_dev && script.st_ino == st.st_ino;
}

}  // namespace

FILE* open_log(const char* name, bool named_after_board, bool* is_script) {
  // Nothing is emptied by the open itself; a named pipe named after the board
  // is not waited on.
  int open_flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (named_after_board) open_flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = open(name, open_flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  bool opened = fstat(fd, &st) == 0;
  bool regular = opened && S_ISREG(st.st_mode);
  *is_script = regular && is_the_script(st);
  // Only a regular file is emptied, as an open that empties would empty it;
  // one that is empty already is left as it is (a file system may write out
  // on its close whatever a truncated file holds).
  bool refused = !opened || *is_script || (named_after_board && !regular) ||
                 (regular && st.st_size > 0 && ftruncate(fd, 0) != 0) ||
                 (named_after_board && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0);
  if (refused) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "w+");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

namespace {

// Whether the file open at fd can be played: a regular file, a FIFO or a
// character device (a terminal, /dev/stdin). A directory reads as nothing
// and would pass for an empty script.
bool is_script_kind(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 &&
         (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

// The trust settings come from the environment; a bad one (VELTRAX_TRUST,
// VELTRAX_TLS_MIN, an unreadable VELTRAX_CA_FILE) ends the run before any file
// is touched or any connection is made.
bool read_trust_settings() {
  std::string err;
  if (trust_read_settings(&err)) return true;
  stderr_only("%s", err.c_str());
  result_note_unplayed(OUTCOME_REFUSED, err.c_str());
  return false;
}

// The values of the script's ${NAME} places come from VELTRAX_VALUES' sources,
// read and checked whole before any file is touched or any connection is
// made; a source that is refused ends the run.
bool read_values() {
  std::string err;
  if (read_values_setting(getenv("VELTRAX_VALUES"), environ, &err)) return true;
  stderr_only("%s\n", err.c_str());
  result_note_unplayed(OUTCOME_REFUSED, err.c_str());
  return false;
}

// The time limits come from the environment; a value that is not a number of
// seconds ends the run before any file is touched or any connection is made.
bool read_time_limits() {
  struct time_limit {
    const char* name;
    long long* ms;
  };
  const time_limit limits[] = {{"VELTRAX_CONNECT_TIMEOUT", &connect_timeout_ms},
                               {"VELTRAX_REPLY_TIMEOUT", &reply_timeout_ms}};
  for (const time_limit& limit : limits) {
    const char* value = getenv(limit.name);
    if (value == nullptr || parse_seconds(value, limit.ms)) continue;
    std::string line = std::string(limit.name) + " has a bad value '" + value +
                       "' (use a number of seconds, such as 2.5, or 0 for no limit)\n";
    stderr_only("%s", line.c_str());
    result_note_unplayed(OUTCOME_REFUSED, line.c_str());
    return false;
  }
  return true;
}

// Whether the fleet asks for the log that -l names to be opened as a log named
// after the board is: it names each child's log in a directory of its own.
bool fleet_log_asked() {
  const char* setting = getenv("VELTRAX_FLEET_LOG");
  return setting != nullptr && strcmp(setting, "1") == 0;
}

// Opens the log file: -l names it, or the board's name does; the log channel
// owns it from then on. On failure the message is written and the run ends.
bool open_log_file() {
  const char* name = log_seen ? log_file : server_name;
  bool is_script = false;
  outfile = nullptr;
  bool as_board_log = !log_seen || fleet_log_asked();
  if (log_seen || names_file_here(name)) outfile = open_log(name, as_board_log, &is_script);
  if (outfile != nullptr) {
    bio_out = BIO_new_fp(outfile, BIO_CLOSE);
    return true;
  }
  stderr_only("Cannot open output file\n");
  if (is_script) stderr_only("The log would overwrite the script: they are the same file\n");
  result_note_unplayed(OUTCOME_REFUSED, "Cannot open output file");
  return false;
}

// A core dump of the run would hold the board's credentials: the script, the
// command being sent, the values. The process makes none, and no other
// process of its user may read its memory.
void forbid_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// What of the run's memory held a command or a reply is cleansed when the run
// ends, whichever way it ends.
void cleanse_run_memory() {
  OPENSSL_cleanse(buffer, sizeof buffer);
  OPENSSL_cleanse(send_text, sizeof send_text);
  send_text_len = 0;
}

// Sends the XML declaration, then plays the script; a declaration that cannot
// be sent (a failed handshake) is the run's only error.
void play_script() {
  memcpy(buffer, kXmlDeclaration, sizeof kXmlDeclaration);
  if (send_state(nullptr, buffer, static_cast<int>(sizeof kXmlDeclaration - 1)) != ERROR_STATE) {
    do_commands(infile, buffer, BUFFER_SIZE);
    return;
  }
  if (trust_rejected()) trust_report_rejection();
  error_state(nullptr, buffer, BUFFER_SIZE);
}

// Releases everything in its fixed order. The log has been written through
// as the run went; the flush is what is left of its once-only flush.
void tear_down() {
  result_note_session(ssl);
  if (ssl != nullptr) SSL_shutdown(ssl);
  SSL_free(ssl);
  // A context handed to the run ready-made is its maker's, released when
  // the process ends.
  if (!ssl_ctx_handed) SSL_CTX_free(ssl_ctx);
  BIO_ctrl(bio_out, BIO_CTRL_FLUSH, 0, nullptr);
  BIO_free(bio_out);
  SSL_library_cleanup();
  close_script();
  cleanse_run_memory();
  values_clear(&run_values);
  mask_forget_values();
  ssl = nullptr;
  ssl_ctx = nullptr;
  ssl_ctx_handed = false;
  bio_out = nullptr;
  outfile = nullptr;
  infile = nullptr;
}

// Ends the process by the signal that interrupted the run, its result
// written first.
[[noreturn]] void end_by_interrupt() {
  result_write(128 + interrupt_signal);
  end_by_signal(interrupt_signal);
}

}  // namespace

bool open_script() {
  // Binary reading, so that every byte reaches the scanner.
  int fd = inputfilename != nullptr ? open(inputfilename, O_RDONLY | O_CLOEXEC) : -1;
  // A FIFO's open waits for its writer; a signal then ends the run.
  if (fd < 0 && interrupt_signal != 0) end_interrupted_run();
  if (fd >= 0 && !is_script_kind(fd)) {
    close(fd);
    fd = -1;
  }
  // The scanner reads the script's descriptor itself, a block at a time into
  // script_buffer (read_script_bytes); the stream's own buffer goes unused.
  if (fd >= 0) infile = open_script_stream(fd, BUFSIZ);
  if (infile != nullptr) {
    script_fd = fd;
    return true;
  }
  stderr_only("Cannot open input file\n");
  result_note_unplayed(OUTCOME_SCRIPT_ERROR, "Cannot open input file");
  log_only("Cannot open input file. Exiting.\n");
  BIO_free(bio_out);
  bio_out = nullptr;
  outfile = nullptr;
  return false;
}

void close_script() {
  script_fd = -1;
  if (infile != nullptr) fclose(infile);
  infile = nullptr;
  scanner_reset();
}

void (*end_process_by)(int status) = exit;

void end_process(int status) {
  result_write(status);
  close_script();
  cleanse_run_memory();
  end_process_by(status);
  // end_process_by never returns; this keeps the promise if one ever did.
  _exit(status);
}

void end_interrupted_run() {
  if (!error_reported(ERR_INTERRUPTED)) {
    end_interrupted_session(buffer);
    error_state(nullptr, buffer, BUFFER_SIZE);
  }
  tear_down();
  end_by_interrupt();
}

void connect_to_board() {
  std::string what;
  connect_outcome outcome = makeSSLConnection(&what);
  if (outcome == CONNECT_OK) return;
  if (outcome == CONNECT_INTERRUPTED) end_interrupted_run();
  // A connection that could not be made has the system's or the library's
  // reason; a context that could not be made, the line that says so.
  if (outcome == CONNECT_NO_BOARD) {
    result_note_unplayed(OUTCOME_CONNECTION_FAILED, first_toolkit_reason().c_str());
  } else {
    result_note_unplayed(OUTCOME_HANDSHAKE_FAILED, what.c_str());
  }
  log_only("%s\n", what.c_str());
  console_only("%s\nPlease check log file for more information.\n", what.c_str());
  print_toolkit_errors(bio_out);
  end_process(outcome == CONNECT_NO_CONTEXT ? STATUS_NO_CONTEXT : STATUS_START_FAILED);
}

namespace {

// The run from its command line to its teardown; returns the exit status.
int run(int argc, char** argv) {
  forbid_core_dumps();
  snprintf(app_name, sizeof app_name, "%s", argc > 0 && argv[0] != nullptr ? argv[0] : "");
  checkArgs(argc, argv);
  result_start();
  // The words that mark more names as secrets come first: the values read
  // next are hidden by them too.
  mask_read_words(getenv("VELTRAX_MASK"));
  // A keyscan's probe plays no script and takes no values.
  probe_kind probe = read_probe_setting();
  if (probe == PROBE_BAD) return STATUS_START_FAILED;
  if (!read_trust_settings()) return STATUS_START_FAILED;
  if (probe != PROBE_OFF) start_probe(probe);
  if (probe == PROBE_OFF && !read_values()) return STATUS_START_FAILED;
  if (!read_time_limits()) return STATUS_START_FAILED;
  if (!open_log_file()) return STATUS_START_FAILED;
  // Before the log is open a signal ends the process by its default action;
  // from here it ends the run cleanly.
  catch_interrupts();
  if (probe == PROBE_OFF && !open_script()) return STATUS_START_FAILED;
  if (verbose) {
    console_and_log("IP Address is: %s\n", server_name);
  } else {
    log_only("IP Address is: %s\n", server_name);
  }
  connect_to_board();
  if (probe != PROBE_OFF)
    probe_handshake();
  else
    play_script();
  if (interrupt_signal != 0) end_interrupted_run();
  tear_down();
  // A signal during the teardown still ends the process by it.
  if (interrupt_signal != 0) end_by_interrupt();
  // A log that could not be written is a failed run, whatever the board did.
  return errors_reported > 0 || log_write_errno != 0 ? STATUS_RUN_ERROR : STATUS_OK;
}

}  // namespace

int veltrax_main(int argc, char** argv) {
  int status = run(argc, argv);
  result_write(status);
  return status;
}
