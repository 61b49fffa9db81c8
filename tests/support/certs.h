// Keys and certificates made by the tests: a test authority, boards that it
// signs or that sign themselves, written as PEM files for orvid-sim.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using owned_key = std::unique_ptr<EVP_PKEY, KeyFree>;
using owned_cert = std::unique_ptr<X509, CertFree>;

// A fresh EC key on the named curve ("P-256", "P-192").
owned_key new_ec_key(const char* curve = "P-256");
// A fresh RSA key of bits bits.
owned_key new_rsa_key(unsigned bits);
// A DSA key whose prime has bits bits. Its numbers are not a usable key (the
// toolkit no longer makes small ones): only its kind and size are real.
owned_key new_dsa_key_of_size(int bits);

// What a certificate says and who signs it.
struct CertOptions {
  std::string cn = "board";        // the subject's common name
  std::string san;                 // the subjectAltName, as "IP:..." or "DNS:..."; empty: none
  X509* issuer = nullptr;          // null: self-signed
  EVP_PKEY* issuer_key = nullptr;  // the issuer's key
  bool is_ca = false;              // an authority's certificate
  const EVP_MD* digest = nullptr;  // the signature's digest; null: SHA-256
  long valid_from = -3600;         // its first second of validity, in seconds from now
  long valid_until = 86400;        // its last, in seconds from now
};

// A certificate for key, valid from valid_from to valid_until (from an hour
// ago for a day unless options say otherwise).
owned_cert new_cert(EVP_PKEY* key, const CertOptions& options);

// What a board of the tests presents: its key, a certificate for it, and the
// key's pin as the tool works it out.
struct BoardCreds {
  owned_key key;
  owned_cert cert;
  std::string pin;
};

// Makes *board of key: a certificate as options say, and the key's pin; false
// when the key is null or the certificate or its pin cannot be made.
bool make_board_creds(owned_key key, const CertOptions& options, BoardCreds* board);

// Writes cert, or key, as PEM at path; false when it cannot.
bool write_cert_pem(const std::string& path, X509* cert);
bool write_key_pem(const std::string& path, EVP_PKEY* key);
