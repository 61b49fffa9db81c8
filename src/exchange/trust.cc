// Trust in the board's certificate, decided inside the handshake. Most boards
// carry a self-signed certificate, so the authorities alone would refuse them:
// a board is accepted when its key matches the pin recorded for it, or when the
// authorities vouch for its certificate and name, or, in tofu mode, on first
// use, when its pin is then recorded.
#include "trust.h"

#include <openssl/x509_vfy.h>

#include "authority.h"
#include "globals.h"
#include "key_pin.h"
#include "messages.h"
#include "pin_file.h"

namespace {

// The settings, read once by trust_read_settings.
trust_settings settings;
// The board whose certificate the check is installed for.
std::string board;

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
trust_verdict last_verdict = VERDICT_NONE;
// The pin the board presented and the one recorded for it.
std::string presented_pin;
std::string recorded_pin;
// Why the pin file could not be read.
std::string pin_file_error;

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

// Accepts the board as verdict says.
int accept(trust_verdict verdict) {
  last_verdict = verdict;
  return 1;
}

// Tofu on a board met for the first time: records its pin and accepts. A pin
// that cannot be recorded does not stop the run; the log says so.
int accept_first_use(X509_STORE_CTX* handshake) {
  const char* name = board.c_str();
  const char* key = presented_pin.c_str();
  const char* path = settings.pin_file.c_str();
  if (settings.pin_file.empty()) {
    log_only(
        "Accepted the board %s on first use, but its key %s could not be recorded: no pin "
        "file is known (set VELTRAX_KNOWN_BOARDS or HOME)\n",
        name, key);
    return 1;
  }
  if (!pin_file_can_record(board)) {
    log_only(
        "Accepted the board %s on first use, but its key %s could not be recorded in %s: "
        "the name cannot begin a line of the file\n",
        name, key, path);
    return 1;
  }
  std::string err;
  pin_lookup found = pin_file_record(settings.pin_file, board, presented_pin, &recorded_pin, &err);
  if (found == PIN_DIFFERS) return refuse(handshake, REFUSED_OTHER_PIN);
  if (found == PIN_UNREADABLE) {
    log_only("Accepted the board %s on first use, but its key %s could not be recorded in %s: %s\n",
             name, key, path, err.c_str());
    return 1;
  }
  log_only("Accepted the board %s on first use and recorded its key %s in %s\n", name, key, path);
  return 1;
}

// The check, in place of the toolkit's chain verification: returns 1 to go on
// with the handshake, 0 to abort it.
int check_board(X509_STORE_CTX* handshake, void*) {
  last_refusal = REFUSED_NOTHING;
  recorded_pin.clear();
  // The key's pin is taken even when nothing is checked: a run's result names it.
  X509* leaf = X509_STORE_CTX_get0_cert(handshake);
  presented_pin = spki_pin(leaf);
  if (settings.mode == TRUST_NONE) {
    log_only("The certificate of the board %s was not checked (VELTRAX_TRUST is none)\n",
             board.c_str());
    return accept(VERDICT_UNCHECKED);
  }
  if (presented_pin.empty()) return refuse(handshake, REFUSED_NO_KEY);
  // The recorded pin first: a match needs no authority.
  pin_lookup found = PIN_NOT_RECORDED;
  if (!settings.pin_file.empty()) {
    found =
        pin_file_lookup(settings.pin_file, board, presented_pin, &recorded_pin, &pin_file_error);
  }
  if (found == PIN_MATCHES) return accept(VERDICT_PIN);
  authority_checks++;
  if (authorities_vouch(leaf, X509_STORE_CTX_get0_untrusted(handshake), board, settings.ca_file)) {
    return accept(VERDICT_AUTHORITY);
  }
  if (found == PIN_DIFFERS) return refuse(handshake, REFUSED_OTHER_PIN);
  if (found == PIN_UNREADABLE) return refuse(handshake, REFUSED_PIN_FILE);
  if (settings.mode == TRUST_STRICT) return refuse(handshake, REFUSED_NOT_RECORDED);
  if (accept_first_use(handshake) == 0) return 0;
  return accept(VERDICT_FIRST_USE);
}

}  // namespace

bool trust_read_settings(std::string* err) {
  take_state();
  return read_trust_settings(&settings, err);
}

void trust_attach(SSL_CTX* ctx, SSL* s, const char* board_name) {
  take_state();
  board = board_name != nullptr ? board_name : "";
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

void trust_report_rejection() {
  const char* name = board.c_str();
  const char* key = presented_pin.c_str();
  const char* path = settings.pin_file.c_str();
  switch (last_refusal) {
    case REFUSED_NOTHING:
      return;
    case REFUSED_NO_KEY:
      log_only("The board %s presented no certificate with a usable key\n", name);
      return;
    case REFUSED_OTHER_PIN:
      log_only("The board %s presented the key %s; the key recorded for it in %s is %s\n", name,
               key, path, recorded_pin.c_str());
      return;
    case REFUSED_NOT_RECORDED:
      log_only(
          "The board %s presented the key %s; no authority vouches for it and no key is "
          "recorded for it in %s (VELTRAX_TRUST is strict)\n",
          name, key, settings.pin_file.empty() ? "any pin file" : path);
      return;
    case REFUSED_PIN_FILE:
      log_only("The board %s presented the key %s; the pin file %s cannot be read: %s\n", name, key,
               path, pin_file_error.c_str());
      return;
  }
}

void trust_reset() {
  settings = trust_settings();
  board.clear();
  authority_checks = 0;
  last_refusal = REFUSED_NOTHING;
  last_verdict = VERDICT_NONE;
  presented_pin.clear();
  recorded_pin.clear();
  pin_file_error.clear();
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
