// Trust in the board's certificate: certification authorities where they vouch
// for the board, otherwise the board's key as recorded in the pin file on first
// use. The check runs inside the TLS handshake, so a refused board receives
// nothing of the declaration or the script.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

// What VELTRAX_TRUST asks for.
enum trust_mode {
  TRUST_TOFU = 0,    // record the key of a board met for the first time (the default)
  TRUST_STRICT = 1,  // accept only boards vouched for or recorded beforehand
  TRUST_NONE = 2,    // accept any certificate, with a warning in the log
};

// Room for a pin: "sha256//" and 44 characters of base64, with the NUL.
constexpr size_t TRUST_PIN_SIZE = 64;

// Reads VELTRAX_TRUST, VELTRAX_CA_FILE and VELTRAX_KNOWN_BOARDS (with
// XDG_CONFIG_HOME and HOME for the pin file's default place). On an unknown
// VELTRAX_TRUST returns false with the one-line message, line feed included,
// in err; the caller prints it on standard error and ends with status 255
// before any connection. Call it once, before trust_attach.
bool trust_read_settings(char* err, size_t err_size);

// Installs the check on ctx, and on s when s is not null (a connection made
// before the call keeps the verify mode it was made with). The board is
// server_name: its host part (before any ':' or '/') is matched against the
// certificate, the whole name is the name in the pin file.
void trust_attach(SSL_CTX* ctx, SSL* s);

// Whether the check refused the board's certificate in the last handshake;
// the failed first write is then error ERR_UNTRUSTED_BOARD.
bool trust_rejected();

// Writes the one detail line of the last refusal to log: the pin the board
// presented and, where there is one, the recorded pin and the pin file.
void trust_report_rejection(BIO* log);

// Puts the module back as at program start (for tests).
void trust_reset();

// The mode and the pin file that trust_read_settings chose; the pin file is
// empty when neither VELTRAX_KNOWN_BOARDS, XDG_CONFIG_HOME nor HOME names one.
trust_mode trust_current_mode();
const char* trust_pin_file();

// How many times the certification authorities were consulted since the last
// trust_reset (for tests and benchmarks).
int trust_authority_checks();

// The outcome of looking a board up in the pin file.
enum pin_lookup {
  PIN_NOT_RECORDED = 0,  // no line for the board, or no pin file
  PIN_MATCHES = 1,       // a line of the board holds the pin looked for
  PIN_DIFFERS = 2,       // the board's lines hold other pins; the first is returned
  PIN_UNREADABLE = 3,    // the file exists but cannot be read (errno is kept)
};

// Looks board up in the pin file at path: lines "<board> <pin>", the board
// name compared exactly; blank lines and lines beginning with '#' ignored.
// Fills recorded (TRUST_PIN_SIZE bytes) with the first pin of the board when
// none of its lines holds pin, and empties it when one does.
pin_lookup trust_lookup_pin(const char* path, const char* board, const char* pin, char* recorded);

// Appends "<board> <pin>\n" to the pin file at path under an exclusive lock,
// creating the file (mode 0600) and its missing directories (mode 0700). The
// file is read again under the lock, so that a board recorded in the meantime
// is not recorded twice. Returns PIN_MATCHES when the file now holds pin for
// board, PIN_DIFFERS (with recorded filled) when another run recorded another
// pin for it first, PIN_UNREADABLE when the file cannot be written (errno is
// kept).
pin_lookup trust_record_pin(const char* path, const char* board, const char* pin, char* recorded);
