// Trust in the board's certificate, decided inside the handshake. Most boards
// carry a self-signed certificate, so the authorities alone would refuse them:
// a board is accepted when its key matches the pin recorded for it; with no
// pin recorded, when the authorities vouch for its certificate and name, or,
// in tofu mode, on first use. A recorded pin binds, whatever an authority
// says, and the key of a board accepted without one is recorded once the
// handshake has proved that the board holds it, before the first byte of the
// declaration leaves.
#include "trust.h"

#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <ctime>

#include "authority.h"
#include "board_address.h"
#include "globals.h"
#include "key_pin.h"
#include "key_strength.h"
#include "messages.h"
#include "pin_file.h"

namespace {

// Why a key cannot be recorded.
constexpr char kNoPinFile[] = "no pin file is known (set VELTRAX_KNOWN_BOARDS or HOME)";
constexpr char kNameCannotBeRecorded[] = "the board's name cannot be the first field of a line";

// The settings, read once by trust_read_settings.
trust_settings settings;
// The board whose certificate the check is installed for, as given, and as
// the pin file knows it (empty when it reads as no board).
std::string board;
std::string board_key;

// Consultations of the authorities since the last reset.
int authority_checks = 0;

// What the last handshake's check decided, for the report of a refusal.
enum refusal {
  REFUSED_NOTHING,
  REFUSED_NO_KEY,         // no key that can be pinned
  REFUSED_WEAK_KEY,       // a key too small to prove anything
  REFUSED_OTHER_PIN,      // another key is recorded
  REFUSED_NOT_RECORDED,   // strict, and nothing vouches for the board
  REFUSED_CA_FILE_EMPTY,  // nothing recorded, and the authority file holds no certificate
  REFUSED_PIN_FILE,       // the pin file cannot be read
  REFUSED_UNSAFE_FILE,    // the pin file or its directory could be changed by others
  REFUSED_MALFORMED_PIN,  // a line of the board cannot be read
  REFUSED_UNRECORDABLE    // tofu, nothing vouches, and the key cannot be recorded
};
refusal last_refusal = REFUSED_NOTHING;
// How the last handshake's check judged the board, for a run's result.
trust_verdict last_verdict = VERDICT_NONE;
// The pin the board presented and, for REFUSED_OTHER_PIN, the one recorded for it.
std::string presented_pin;
std::string recorded_pin;
// The size of the board's key.
key_size presented_size;
// What the authorities said of the board, when they were asked.
authority_verdict authorities_said = AUTHORITY_SILENT;
// Why the pin file was refused or the key could not be recorded.
std::string refusal_reason;
// REFUSED_MALFORMED_PIN: the line.
long refusal_line = 0;

// The key to record once the handshake has completed.
enum pending_record {
  RECORD_NOTHING,
  RECORD_FIRST_USE,  // tofu accepted an unvouched board: no record, no board
  RECORD_VOUCHED     // an authority vouched: the record only remembers it
};
pending_record pending = RECORD_NOTHING;

// A keyscan's probe: whether the check gathers facts, whether it records new
// keys, and what it found.
bool probing = false;
bool probe_records = false;
probe_facts probed;

// The module keeps run state from its first use on; reset_run_state puts it back.
void take_state() {
  add_run_state_reset(trust_reset);
}

int refuse(X509_STORE_CTX* handshake, refusal why) {
  last_refusal = why;
  last_verdict = VERDICT_REFUSED;
  X509_STORE_CTX_set_error(handshake, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Refuses a board after its handshake: the connection is cut, so that the
// write that follows fails and not a byte of it leaves.
void cut_off(const SSL* s, refusal why) {
  last_refusal = why;
  last_verdict = VERDICT_REFUSED;
  shutdown(SSL_get_fd(s), SHUT_RDWR);
}

// Goes on with the handshake, the board judged as verdict says (a first use
// only once its key is recorded); a key that is small but not refused is noted.
int accept_board(trust_verdict verdict) {
  last_verdict = verdict;
  if (presented_size.verdict == KEY_WEAK) {
    log_only("The board %s presented a %d-bit %s key %s; keys of fewer than %d bits are weak\n",
             board.c_str(), presented_size.bits, presented_size.kind, presented_pin.c_str(),
             presented_size.floor);
  }
  return 1;
}

// Writes every malformed line of the pin file on standard error and in the log.
void report_faults(const pin_file_result& found) {
  for (const pin_fault& fault : found.faults) {
    stderr_and_log("Malformed line %ld in the pin file %s: %s\n", fault.line,
                   settings.pin_file.c_str(), fault.problem);
  }
}

// Takes a refusal of the pin file that pin_file_lookup or pin_file_record
// returned; false when there is none.
bool pin_file_refusal(const pin_file_result& found, refusal* why) {
  switch (found.found) {
    case PIN_UNREADABLE:
      *why = REFUSED_PIN_FILE;
      refusal_reason = found.err;
      return true;
    case PIN_UNSAFE:
      *why = REFUSED_UNSAFE_FILE;
      refusal_reason = found.err;
      return true;
    case PIN_MALFORMED:
      *why = REFUSED_MALFORMED_PIN;
      refusal_line = found.board_line;
      return true;
    case PIN_DIFFERS:
      *why = REFUSED_OTHER_PIN;
      recorded_pin = found.recorded;
      return true;
    case PIN_NOT_RECORDED:
    case PIN_MATCHES:
      break;
  }
  return false;
}

// The probe's check: every fact is gathered before anything is refused, so
// that a refused board's key and certificate are reported too.
int probe_board(X509_STORE_CTX* handshake, X509* leaf) {
  probed = probe_facts();
  probed.records = probe_records;
  probed.seen = read_certificate_facts(leaf, time(nullptr), &probed.certificate);
  if (presented_pin.empty()) return refuse(handshake, REFUSED_NO_KEY);
  presented_size = judge_key_size(X509_get0_pubkey(leaf));
  probed.key = presented_size;
  authority_checks++;
  authorities_said =
      authorities_vouch(leaf, X509_STORE_CTX_get0_untrusted(handshake), board, settings.ca_file);
  probed.verified = authorities_said == AUTHORITY_VOUCHES;
  if (presented_size.verdict == KEY_TOO_WEAK) return refuse(handshake, REFUSED_WEAK_KEY);
  pin_file_result found;
  if (!settings.pin_file.empty()) {
    found = pin_file_lookup(settings.pin_file, board_key, presented_pin);
    report_faults(found);
  }
  switch (found.found) {
    case PIN_MATCHES:
      probed.recorded = RECORDED_MATCH;
      return accept_board(VERDICT_PIN);
    case PIN_DIFFERS:
      probed.recorded = RECORDED_CHANGED;
      probed.recorded_pin = found.recorded;
      return accept_board(VERDICT_NONE);
    case PIN_NOT_RECORDED:
      break;
    case PIN_UNREADABLE:
    case PIN_UNSAFE:
    case PIN_MALFORMED: {
      refusal why = REFUSED_NOTHING;
      pin_file_refusal(found, &why);
      return refuse(handshake, why);
    }
  }
  if (authorities_said == AUTHORITY_FILE_EMPTY) return refuse(handshake, REFUSED_CA_FILE_EMPTY);
  probed.recorded = RECORDED_NEW;
  if (probe_records) pending = RECORD_FIRST_USE;
  return accept_board(probed.verified ? VERDICT_AUTHORITY : VERDICT_NONE);
}

// The check, in place of the toolkit's chain verification: returns 1 to go on
// with the handshake, 0 to abort it.
int check_board(X509_STORE_CTX* handshake, void*) {
  last_refusal = REFUSED_NOTHING;
  pending = RECORD_NOTHING;
  presented_pin.clear();
  recorded_pin.clear();
  presented_size = key_size();
  authorities_said = AUTHORITY_SILENT;
  refusal_reason.clear();
  refusal_line = 0;
  last_verdict = VERDICT_NONE;
  // The key's pin is taken even when nothing is checked: a run's result names it.
  X509* leaf = X509_STORE_CTX_get0_cert(handshake);
  presented_pin = spki_pin(leaf);
  if (probing) return probe_board(handshake, leaf);
  if (settings.mode == TRUST_NONE) {
    stderr_and_log("The certificate of the board %s was not checked (VELTRAX_TRUST is none)\n",
                   board.c_str());
    last_verdict = VERDICT_UNCHECKED;
    return 1;
  }
  if (presented_pin.empty()) return refuse(handshake, REFUSED_NO_KEY);
  presented_size = judge_key_size(X509_get0_pubkey(leaf));
  if (presented_size.verdict == KEY_TOO_WEAK) return refuse(handshake, REFUSED_WEAK_KEY);

  // The recorded pin first: a match needs no authority, and another pin binds.
  pin_file_result found;
  if (!settings.pin_file.empty()) {
    found = pin_file_lookup(settings.pin_file, board_key, presented_pin);
    report_faults(found);
  }
  if (found.found == PIN_MATCHES) return accept_board(VERDICT_PIN);
  refusal why = REFUSED_NOTHING;
  bool refused = pin_file_refusal(found, &why);
  // The authorities are asked even of a board refused for another pin: the
  // operator needs to know whether the new key is a renewal.
  if (!refused || why == REFUSED_OTHER_PIN) {
    authority_checks++;
    authorities_said =
        authorities_vouch(leaf, X509_STORE_CTX_get0_untrusted(handshake), board, settings.ca_file);
  }
  if (refused) return refuse(handshake, why);
  if (authorities_said == AUTHORITY_FILE_EMPTY) return refuse(handshake, REFUSED_CA_FILE_EMPTY);
  if (authorities_said == AUTHORITY_VOUCHES) {
    pending = RECORD_VOUCHED;
    return accept_board(VERDICT_AUTHORITY);
  }
  if (settings.mode == TRUST_STRICT) return refuse(handshake, REFUSED_NOT_RECORDED);
  // First use opens nothing that it cannot remember.
  if (settings.pin_file.empty() || !pin_file_can_record(board_key)) {
    refusal_reason = settings.pin_file.empty() ? kNoPinFile : kNameCannotBeRecorded;
    return refuse(handshake, REFUSED_UNRECORDABLE);
  }
  pending = RECORD_FIRST_USE;
  return accept_board(VERDICT_NONE);
}

// Records the key of a board accepted without a recorded pin; false with the
// reason in *why when it cannot be, or with *refused set when the pin file
// refuses the board meanwhile.
bool record_presented_pin(std::string* why, refusal* refused) {
  if (settings.pin_file.empty()) {
    *why = kNoPinFile;
    return false;
  }
  if (!pin_file_can_record(board_key)) {
    *why = kNameCannotBeRecorded;
    return false;
  }
  pin_file_result done = pin_file_record(settings.pin_file, board_key, presented_pin);
  if (done.found == PIN_MATCHES) return true;
  if (done.found == PIN_UNREADABLE) {
    *why = done.err;
    return false;
  }
  // Another run recorded another key first, or the file changed under it.
  pin_file_refusal(done, refused);
  return false;
}

// Records the key of a board that the probe found recorded nowhere, as tofu
// does: a key that cannot be recorded, or a pin file that refuses the board
// meanwhile, cuts the connection; a pin recorded meanwhile by another run
// makes the board's key changed, and is left as it stands.
void probe_record(const SSL* s) {
  std::string why;
  refusal refused = REFUSED_NOTHING;
  if (record_presented_pin(&why, &refused)) {
    probed.added = true;
    log_only("Recorded the key %s of the board %s in %s\n", presented_pin.c_str(), board.c_str(),
             settings.pin_file.c_str());
    return;
  }
  if (refused == REFUSED_OTHER_PIN) {
    probed.recorded = RECORDED_CHANGED;
    probed.recorded_pin = recorded_pin;
    return;
  }
  if (refused == REFUSED_NOTHING) {
    refusal_reason = why;
    refused = REFUSED_UNRECORDABLE;
  }
  cut_off(s, refused);
}

// Once the handshake has completed, and before the first byte of the
// declaration, the board has proved that it holds its key: the key is
// recorded now, never before. A later handshake message (a session ticket)
// finds nothing left to record.
void after_handshake(const SSL* s, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || pending == RECORD_NOTHING) return;
  pending_record what = pending;
  pending = RECORD_NOTHING;
  if (probing) {
    probe_record(s);
    return;
  }
  const char* name = board.c_str();
  const char* key = presented_pin.c_str();
  const char* path = settings.pin_file.c_str();
  std::string why;
  refusal refused = REFUSED_NOTHING;
  if (record_presented_pin(&why, &refused)) {
    if (what == RECORD_FIRST_USE) {
      last_verdict = VERDICT_FIRST_USE;
      stderr_and_log("Accepted the board %s on first use and recorded its key %s in %s\n", name,
                     key, path);
    }
    return;
  }
  if (refused != REFUSED_NOTHING) {
    cut_off(s, refused);
    return;
  }
  if (what == RECORD_FIRST_USE) {
    refusal_reason = why;
    cut_off(s, REFUSED_UNRECORDABLE);
    return;
  }
  // The authority made the decision; the pin would only have remembered it.
  if (settings.pin_file.empty()) {
    log_only(
        "Accepted the board %s on the word of an authority, but its key %s could not be "
        "recorded: %s\n",
        name, key, why.c_str());
  } else {
    log_only(
        "Accepted the board %s on the word of an authority, but its key %s could not be "
        "recorded in %s: %s\n",
        name, key, path, why.c_str());
  }
}

// What the authorities said of a key other than the one recorded.
std::string authorities_on_new_key() {
  switch (authorities_said) {
    case AUTHORITY_VOUCHES:
      return "an authority vouches for the new key";
    case AUTHORITY_FILE_EMPTY:
      return "no authority vouches for the new key (the authority file " + settings.ca_file +
             " holds no certificate that can be read)";
    case AUTHORITY_SILENT:
      break;
  }
  return "no authority vouches for the new key";
}

}  // namespace

bool trust_read_settings(std::string* err) {
  take_state();
  return read_trust_settings(&settings, err);
}

void trust_attach(SSL_CTX* ctx, SSL* s, const char* board_name) {
  take_state();
  board = board_name != nullptr ? board_name : "";
  board_pin_key(board.c_str(), &board_key);
  last_refusal = REFUSED_NOTHING;
  pending = RECORD_NOTHING;
  SSL_CTX_set_cert_verify_callback(ctx, check_board, nullptr);
  SSL_CTX_set_info_callback(ctx, after_handshake);
  // With no peer verification asked for, the toolkit would go on with the
  // handshake whatever the check says. The options and the floor are copied
  // into a connection when it is made, so s gets its own.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_min_proto_version(ctx, settings.protocol_floor);
  if (s != nullptr) {
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
    SSL_set_min_proto_version(s, settings.protocol_floor);
  }
}

bool trust_rejected() {
  return last_refusal != REFUSED_NOTHING;
}

void trust_report_rejection() {
  const char* name = board.c_str();
  const char* key = presented_pin.c_str();
  const char* path = settings.pin_file.empty() ? "any pin file" : settings.pin_file.c_str();
  const char* reason = refusal_reason.c_str();
  switch (last_refusal) {
    case REFUSED_NOTHING:
      return;
    case REFUSED_NO_KEY:
      log_only("The board %s presented no certificate with a usable key\n", name);
      return;
    case REFUSED_WEAK_KEY:
      log_only(
          "The board %s presented a %d-bit %s key %s; keys of fewer than %d bits are refused\n",
          name, presented_size.bits, presented_size.kind, key, presented_size.floor);
      return;
    case REFUSED_OTHER_PIN:
      log_only("The board %s presented the key %s; the key recorded for it in %s is %s; %s\n", name,
               key, path, recorded_pin.c_str(), authorities_on_new_key().c_str());
      return;
    case REFUSED_NOT_RECORDED:
      log_only(
          "The board %s presented the key %s; no authority vouches for it and no key is "
          "recorded for it in %s (VELTRAX_TRUST is strict)\n",
          name, key, path);
      return;
    case REFUSED_CA_FILE_EMPTY:
      log_only(
          "The board %s presented the key %s; no key is recorded for it in %s, and the authority "
          "file %s holds no certificate that can be read\n",
          name, key, path, settings.ca_file.c_str());
      return;
    case REFUSED_PIN_FILE:
      log_only("The board %s presented the key %s; the pin file %s cannot be read: %s\n", name, key,
               path, reason);
      return;
    case REFUSED_UNSAFE_FILE:
      log_only("The board %s presented the key %s; %s\n", name, key, reason);
      return;
    case REFUSED_MALFORMED_PIN:
      log_only(
          "The board %s presented the key %s; line %ld of the pin file %s names the board but is "
          "malformed\n",
          name, key, refusal_line, path);
      return;
    case REFUSED_UNRECORDABLE:
      if (settings.pin_file.empty()) {
        log_only(
            "The board %s presented the key %s, which no authority vouches for, and it cannot be "
            "recorded: %s\n",
            name, key, reason);
      } else {
        log_only(
            "The board %s presented the key %s, which no authority vouches for, and it cannot be "
            "recorded in %s: %s\n",
            name, key, path, reason);
      }
      return;
  }
}

void trust_probe(bool record) {
  take_state();
  probing = true;
  probe_records = record;
  probed = probe_facts();
}

const probe_facts& trust_probe_facts() {
  return probed;
}

void trust_reset() {
  probing = false;
  probe_records = false;
  probed = probe_facts();
  settings = trust_settings();
  board.clear();
  board_key.clear();
  authority_checks = 0;
  last_refusal = REFUSED_NOTHING;
  last_verdict = VERDICT_NONE;
  pending = RECORD_NOTHING;
  presented_pin.clear();
  recorded_pin.clear();
  presented_size = key_size();
  authorities_said = AUTHORITY_SILENT;
  refusal_reason.clear();
  refusal_line = 0;
}

trust_verdict trust_last_verdict() {
  return last_verdict;
}

const std::string& trust_presented_pin() {
  return presented_pin;
}

trust_mode trust_current_mode() {
  return settings.mode;
}

const char* trust_pin_file() {
  return settings.pin_file.c_str();
}

int trust_authority_checks() {
  return authority_checks;
}
