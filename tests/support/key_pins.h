// Key pins worked out step by step with the toolkit's own calls, apart from the
// tool's function, to check that function against.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

// "sha256//" and the base64 of the SHA-256 of key's DER SubjectPublicKeyInfo;
// empty when a step fails.
inline std::string pin_worked_out(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return "";
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  EVP_EncodeBlock(base64, digest, static_cast<int>(digest_len));
  return std::string("sha256//") + reinterpret_cast<char*>(base64);
}
