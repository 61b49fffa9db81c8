// The certification authorities' check of a board's certificate.
#pragma once

#include <openssl/x509.h>

#include <string>

// Whether the trusted authorities vouch for leaf (with the untrusted chain the
// board sent) and leaf names the board's host: a dotted address against its IP
// addresses, a name against its DNS names. The authorities are those of
// ca_file, or, when it is empty, the system's hashed certificate directory,
// looked up one certificate at a time. Nothing of a failure stays on the
// toolkit's error queue.
bool authorities_vouch(X509* leaf, STACK_OF(X509) * chain, const std::string& board,
                       const std::string& ca_file);
