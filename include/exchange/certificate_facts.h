// What a board's certificate says of itself, for a keyscan's result: who it
// names and who signed it, when it is valid, how many days it has left, and
// the kind and size of the key it holds.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <string>

struct certificate_facts {
  std::string subject;     // the subject, one line, as "CN=board,O=Rack 4"
  std::string issuer;      // the issuer, written as the subject is
  std::string not_before;  // the first second of its validity, "2026-12-18T19:00:00Z"
  std::string not_after;   // the last, written as not_before is
  // Whole days from now to not_after, rounded down: 0 in its last day,
  // negative once it has expired.
  long long days_left = 0;
  bool self_signed = false;  // its issuer is its subject and its own key signed it
  std::string key_type;      // "RSA", "EC", "DSA", or the toolkit's name of another kind
  int key_bits = 0;
};

// Reads the facts of cert as they stand at now; false when cert is null.
bool read_certificate_facts(X509* cert, time_t now, certificate_facts* facts);
