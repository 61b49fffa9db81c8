// The per-run result, gathered as the run goes and written as it ends.
#include "result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_reply.h"
#include "clock.h"
#include "errors.h"
#include "globals.h"
#include "messages.h"
#include "trust.h"

namespace {

using json = nlohmann::ordered_json;

// The outcome of a run by the code of its first error.
const outcome kOutcomeOfError[] = {
    OUTCOME_SCRIPT_ERROR,   // 0 premature end of file
    OUTCOME_SCRIPT_ERROR,   // 1 ... in a string
    OUTCOME_SCRIPT_ERROR,   // 2 ... in a comment
    OUTCOME_SCRIPT_ERROR,   // 3 ... in a command
    OUTCOME_SCRIPT_ERROR,   // 4 a command too long
    OUTCOME_SCRIPT_ERROR,   // 5 text between commands
    OUTCOME_SCRIPT_ERROR,   // 6 malformed comment
    OUTCOME_SCRIPT_ERROR,   // 7 blank command
    OUTCOME_SCRIPT_ERROR,   // 8 no command executed (only ever after another error)
    OUTCOME_SCRIPT_ERROR,   // 9 text past the terminator
    OUTCOME_BOARD_ERROR,    // 10 the board closed instead of replying
    OUTCOME_BOARD_ERROR,    // 11 a reply without a status
    OUTCOME_BOARD_ERROR,    // 12 a reply whose status is not 0
    OUTCOME_BOARD_ERROR,    // 13 a failed write (the handshake's: see outcome_of_error)
    OUTCOME_UNTRUSTED,      // 14 the board's certificate is not trusted
    OUTCOME_INTERRUPTED,    // 15 the run was interrupted
    OUTCOME_TIMED_OUT,      // 16 the board did not answer in time
    OUTCOME_VALUE_MISSING,  // 17 a value named in the script is not defined
    OUTCOME_SCRIPT_ERROR,   // 18 the script could not be read
};
constexpr int kOutcomeCodes = sizeof kOutcomeOfError / sizeof kOutcomeOfError[0];
static_assert(kOutcomeCodes == ERR_COUNT, "every error code has an outcome, and only those");

// What the run has gathered so far.
struct run_result {
  bool started = false;
  bool written = false;
  std::string path;  // VELTRAX_RESULT
  long long started_ms = 0;
  // A run that ended before it played.
  bool unplayed = false;
  outcome unplayed_outcome = OUTCOME_OK;
  std::string unplayed_message;
  // The first error reported, and whether the TLS session existed then.
  int first_error = -1;
  bool error_in_session = false;
  json where;
  json tls;
  // A keyscan's probe.
  bool probe = false;
};
run_result state;

void reset_result() {
  state = run_result();
}

// The module keeps run state from its first use on; reset_run_state puts it back.
void take_state() {
  add_run_state_reset(reset_result);
}

// Whether the handshake with the board completed: a board that asked for a
// new one since (refused: the run never renegotiates) keeps the session and
// its facts, though the connection no longer reads as finished.
bool handshake_done(SSL* s) {
  return s != nullptr && (SSL_is_init_finished(s) || session_open);
}

outcome outcome_of_error(int code, bool in_session) {
  if (code < 0 || code >= kOutcomeCodes) return OUTCOME_CRASHED;
  // A write fails inside the handshake when the handshake fails: the XML
  // declaration is the first text written.
  if (code == ERR_SEND_FAILED && !in_session) return OUTCOME_HANDSHAKE_FAILED;
  return kOutcomeOfError[code];
}

// The error's message: the tool's own text, by number for the codes that a
// later part of the tool adds.
json error_object(int code) {
  return {{"code", code}, {"message", error_message(code)}};
}

const char* verdict_name(trust_verdict v) {
  switch (v) {
    case VERDICT_AUTHORITY:
      return "ca";
    case VERDICT_PIN:
      return "pin";
    case VERDICT_FIRST_USE:
      return "recorded";
    case VERDICT_UNCHECKED:
      return "none";
    case VERDICT_REFUSED:
      return "refused";
    case VERDICT_NONE:
      break;
  }
  return nullptr;
}

// The board's own words, for a run whose first error is a reply that refused
// a command; null otherwise.
json reply_object() {
  const reply_words& words = refusing_reply();
  if (state.unplayed || state.first_error != ERR_BOARD_ERROR || !words.seen) return nullptr;
  return {{"status", words.status}, {"message", words.has_message ? json(words.message) : json()}};
}

const char* recorded_name(recorded_state r) {
  switch (r) {
    case RECORDED_MATCH:
      return "match";
    case RECORDED_NEW:
      return "new";
    case RECORDED_CHANGED:
      return "changed";
    case RECORDED_UNKNOWN:
      break;
  }
  return nullptr;
}

// What a probe's check found of the board's key and certificate, in the
// result's order; null for each fact the probe did not reach.
void add_probe_facts(json* result) {
  const probe_facts& f = trust_probe_facts();
  const certificate_facts& c = f.certificate;
  const std::string& pin = trust_presented_pin();
  (*result)["pin"] = pin.empty() ? json() : json(pin);
  (*result)["tls"] = state.tls;
  if (!f.seen) {
    for (const char* name : {"key", "certificate", "verified", "recorded"})
      (*result)[name] = nullptr;
    return;
  }
  (*result)["key"] = {{"type", c.key_type}, {"bits", c.key_bits}};
  (*result)["certificate"] = {{"subject", c.subject},       {"issuer", c.issuer},
                              {"not_before", c.not_before}, {"not_after", c.not_after},
                              {"days_left", c.days_left},   {"self_signed", c.self_signed}};
  (*result)["verified"] = f.verified;
  const char* recorded = recorded_name(f.recorded);
  if (recorded == nullptr) {
    (*result)["recorded"] = nullptr;
    return;
  }
  json r = {{"state", recorded},
            {"pin", f.recorded == RECORDED_MATCH     ? json(pin)
                    : f.recorded == RECORDED_CHANGED ? json(f.recorded_pin)
                                                     : json()}};
  if (f.records) r["added"] = f.added;
  (*result)["recorded"] = r;
}

double seconds_since(long long start_ms) {
  return static_cast<double>(monotonic_ms() - start_ms) / 1000.0;
}

// Writes text to a temporary file beside path, then renames it to path;
// false with errno set when either fails.
bool write_beside_and_rename(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  bool whole = done == text.size();
  if (close(fd) != 0 && whole) {
    whole = false;
    saved = errno;
  }
  if (whole && rename(temp.c_str(), path.c_str()) == 0) return true;
  if (whole) saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return false;
}

}  // namespace

void result_start() {
  take_state();
  state.started = true;
  state.started_ms = monotonic_ms();
  const char* path = getenv("VELTRAX_RESULT");
  state.path = path != nullptr ? path : "";
}

void result_note_unplayed(outcome o, const char* message) {
  take_state();
  if (state.unplayed) return;
  state.unplayed = true;
  state.unplayed_outcome = o;
  state.unplayed_message = message != nullptr ? message : "";
  if (!state.unplayed_message.empty() && state.unplayed_message.back() == '\n') {
    state.unplayed_message.pop_back();
  }
}

void result_note_probe() {
  take_state();
  state.probe = true;
}

void result_note_error(int code) {
  take_state();
  if (state.first_error >= 0) return;
  state.first_error = code;
  state.error_in_session = handshake_done(ssl);
}

void result_note_place(int line, int column) {
  take_state();
  if (state.where.is_null()) state.where = {{"line", line}, {"column", column}};
}

void result_note_command(int line, const char* command) {
  take_state();
  if (state.where.is_null()) state.where = {{"line", line}, {"command", command}};
}

void result_note_session(SSL* s) {
  take_state();
  if (!handshake_done(s)) return;
  state.tls = {{"version", SSL_get_version(s)},
               {"cipher", SSL_CIPHER_get_name(SSL_get_current_cipher(s))}};
}

json result_object(int status) {
  take_state();
  // A run that ends by the process's end, not its teardown, still has its session.
  if (state.tls.is_null()) result_note_session(ssl);
  json error = nullptr;
  outcome o = OUTCOME_OK;
  if (state.unplayed) {
    o = state.unplayed_outcome;
    error = {{"code", nullptr}, {"message", state.unplayed_message}};
  } else if (state.first_error >= 0) {
    o = outcome_of_error(state.first_error, state.error_in_session);
    error = error_object(state.first_error);
  } else if (status != 0 && log_write_errno != 0) {
    // Every command was answered, but the log that should hold the exchange
    // could not be written: the run failed, and says why.
    o = OUTCOME_CRASHED;
    error = {{"code", nullptr},
             {"message", std::string("Cannot write output file: ") + strerror(log_write_errno)}};
  } else if (status != 0) {
    // No report says why: the run did not end as a run of the tool ends.
    o = OUTCOME_CRASHED;
    error = {{"code", nullptr}, {"message", "ended with status " + std::to_string(status)}};
  }
  double seconds = std::round(seconds_since(state.started_ms) * 1000) / 1000;
  if (state.probe) {
    json result = {{"board", server_name != nullptr ? json(server_name) : json()},
                   {"status", status},
                   {"outcome", outcome_name(o)},
                   {"error", error},
                   {"sent", commands_sent},
                   {"seconds", seconds}};
    add_probe_facts(&result);
    return result;
  }
  const std::string& pin = trust_presented_pin();
  const char* trust = verdict_name(trust_last_verdict());
  const char* log = log_seen ? log_file : server_name;
  return {{"board", server_name != nullptr ? json(server_name) : json()},
          {"status", status},
          {"outcome", outcome_name(o)},
          {"error", error},
          {"reply", reply_object()},
          {"where", state.where},
          {"commands", commands_answered},
          {"sent", commands_sent},
          {"seconds", seconds},
          {"tls", state.tls},
          {"pin", pin.empty() ? json() : json(pin)},
          {"trust", trust != nullptr ? json(trust) : json()},
          {"log", log != nullptr ? json(log) : json()}};
}

void result_write(int status) {
  take_state();
  if (!state.started || state.written || state.path.empty()) return;
  state.written = true;
  // Bytes that are not UTF-8 (a board's name can hold any) are replaced, so
  // that the result is always JSON.
  std::string text = result_object(status).dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  if (write_beside_and_rename(state.path, text)) return;
  stderr_only("Cannot write the result file %s: %s\n", state.path.c_str(), strerror(errno));
}
