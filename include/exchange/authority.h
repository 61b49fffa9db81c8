// The certification authorities' check of a board's certificate.
#pragma once

#include <openssl/x509.h>

#include <string>

// What the authorities say of a board's certificate.
enum authority_verdict {
  AUTHORITY_VOUCHES = 0,     // a trusted authority signed it for the board's host
  AUTHORITY_SILENT = 1,      // none of them vouches for it
  AUTHORITY_FILE_EMPTY = 2,  // the authority file named holds no certificate that can be read
};

// Whether the trusted authorities vouch for leaf (with the untrusted chain the
// board sent) and leaf names the board's host: a dotted address against its IP
// addresses, a name against its DNS names, with a wildcard only as a whole
// left-most label and never the subject's common name. A certificate signed
// with MD5 or SHA-1 anywhere below the authority is not vouched for. The
// authorities are those of ca_file, or, when it is empty, the system's hashed
// certificate directory, looked up one certificate at a time. Nothing of a
// failure stays on the toolkit's error queue.
authority_verdict authorities_vouch(X509* leaf, STACK_OF(X509) * chain, const std::string& board,
                                    const std::string& ca_file);
