// The simulator's TLS context: its protocol range, its cipher lists and its
// certificate, loaded from files or made fresh at every start.
#pragma once

#include <string>

#include "owned.h"

// Makes the server context from the settings: protocol range, cipher lists and
// the certificate (loaded or made). Returns null with *err on failure; *bad_config
// tells a bad option or file (status 2) from a failure of the TLS library (1).
ssl_ctx_ptr make_server_context(std::string* err, bool* bad_config);

// The pin of the context's certificate: "sha256//" and the base64 of the
// SHA-256 of its SubjectPublicKeyInfo in DER.
std::string certificate_pin(SSL_CTX* ctx);
