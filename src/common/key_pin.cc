// The pin of a public key: the SHA-256 of its DER SubjectPublicKeyInfo in base64.
#include "key_pin.h"

#include <openssl/crypto.h>

namespace {

constexpr char kPinPrefix[] = "sha256//";

// The pin of der_len bytes of SubjectPublicKeyInfo at der; empty when der_len
// is not positive or the digest fails.
std::string pin_of_der(const unsigned char* der, int der_len) {
  if (der_len <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(der, static_cast<size_t>(der_len), digest, &digest_len, EVP_sha256(), nullptr) !=
      1) {
    return "";
  }
  // Four characters for every three bytes, and the NUL.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  EVP_EncodeBlock(base64, digest, static_cast<int>(digest_len));
  return std::string(kPinPrefix) + reinterpret_cast<const char*>(base64);
}

}  // namespace

std::string spki_pin(const X509* cert) {
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int der_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string pin = pin_of_der(der, der_len);
  OPENSSL_free(der);
  return pin;
}

std::string spki_pin(const EVP_PKEY* key) {
  if (key == nullptr) return "";
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(key, &der);
  std::string pin = pin_of_der(der, der_len);
  OPENSSL_free(der);
  return pin;
}
