// The simulator's TLS context and the keys and certificates its boards serve.

// The EC key interface that the library marks deprecated is the one that makes
// a key its certificates take at once: a key of the newer interface is
// encoded and decoded again by every certificate it goes into, which costs
// twenty times the key itself, and the decoder serialises threads. A fleet
// makes ten thousand of them at start. (Before any header of the library.)
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tls.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "args.h"

namespace {

// The reason of the oldest entry of the TLS library's error queue (the cause;
// the later ones name the calls it went through), which it empties.
std::string first_tls_error() {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// Loads the certificate chain and key of --cert and --key; false with *err.
bool use_certificate_files(SSL_CTX* ctx, std::string* err) {
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
    *err = "cannot load the certificate '" + settings.cert_file + "': " + first_tls_error();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *err = "cannot load the key '" + settings.key_file + "': " + first_tls_error();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *err = "the key '" + settings.key_file + "' does not belong to the certificate '" +
           settings.cert_file + "'";
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

ssl_ctx_ptr make_server_context(std::string* err, bool* bad_config) {
  *bad_config = false;
  err->clear();
  ssl_ctx_ptr owner(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = owner.get();
  if (ctx == nullptr) {
    *err = "cannot make the TLS context: " + first_tls_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, settings.min_version);
  SSL_CTX_set_max_proto_version(ctx, settings.max_version);
  // Boards of any age: TLS 1.0 and 1.1 and their SHA-1 signatures are below
  // the library's default security level, so the simulator sets none.
  SSL_CTX_set_security_level(ctx, 0);
  // One reply is one record: no empty fragment before it (TLS 1.0 with CBC), no
  // session tickets after the handshake, no renegotiation in between.
  SSL_CTX_set_options(
      ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!settings.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, settings.ciphers.c_str()) != 1) {
    *err = "bad value '" + settings.ciphers + "' for --ciphers: " + first_tls_error();
    *bad_config = true;
  } else if (!settings.ciphersuites.empty() &&
             SSL_CTX_set_ciphersuites(ctx, settings.ciphersuites.c_str()) != 1) {
    *err = "bad value '" + settings.ciphersuites + "' for --ciphersuites: " + first_tls_error();
    *bad_config = true;
  } else if (!settings.cert_file.empty()) {
    if (!use_certificate_files(ctx, err)) *bad_config = true;
  }
  if (!err->empty()) return nullptr;
  return owner;
}

pkey_ptr make_fresh_key(std::string* err) {
  pkey_ptr key;
  if (settings.rsa_key) {
    key.reset(EVP_RSA_gen(2048));
  } else {
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    pkey_ptr made(EVP_PKEY_new());
    if (ec != nullptr && made != nullptr && EC_KEY_generate_key(ec) == 1 &&
        EVP_PKEY_assign_EC_KEY(made.get(), ec) == 1) {
      key = std::move(made);
    } else {
      EC_KEY_free(ec);
    }
  }
  if (key == nullptr) *err = "cannot make a key: " + first_tls_error();
  return key;
}

x509_ptr make_certificate(EVP_PKEY* key, std::string* err) {
  x509_ptr cert(X509_new());
  bool ok = cert != nullptr;
  unsigned char serial[8];
  if (ok) ok = RAND_bytes(serial, sizeof serial) == 1;
  if (ok) {
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
  }
  if (ok) {
    X509* c = cert.get();
    X509_NAME* name = X509_get_subject_name(c);
    ok = X509_set_version(c, 2) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("orvid-sim"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(c, name) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600) != nullptr &&
         X509_set_pubkey(c, key) == 1 && X509_sign(c, key, EVP_sha256()) > 0;
  }
  if (!ok) {
    *err = "cannot make the certificate: " + first_tls_error();
    cert.reset();
  }
  return cert;
}
