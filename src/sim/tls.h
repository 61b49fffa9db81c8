// The simulator's TLS context (its protocol range, its cipher lists, the
// certificate of --cert) and the fresh keys and certificates of its boards.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "owned.h"

// Makes the server context from the settings: protocol range, cipher lists and,
// with --cert, the certificate and key it loads. Returns null with *err on
// failure; *bad_config tells a bad option or file (status 2) from a failure of
// the TLS library (1).
ssl_ctx_ptr make_server_context(std::string* err, bool* bad_config);

// A fresh key of the type the settings ask for; null with *err on failure.
pkey_ptr make_fresh_key(std::string* err);

// A self-signed certificate (subject CN=orvid-sim) for key, valid from an hour
// ago for a year; null with *err on failure.
x509_ptr make_certificate(EVP_PKEY* key, std::string* err);
