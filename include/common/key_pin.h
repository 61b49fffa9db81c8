// The pin of a public key, as the pin file records it and the simulator
// announces it: "sha256//" and the base64 of the SHA-256 of the key's
// SubjectPublicKeyInfo in DER (52 characters).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

// The pin of the key that cert carries, over the certificate's own encoding of
// it; empty when cert is null or holds no key that can be encoded.
std::string spki_pin(const X509* cert);

// The pin of key; empty when key is null or cannot be encoded.
std::string spki_pin(const EVP_PKEY* key);
