// Keys and certificates made by the tests.
#include "certs.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

#include "key_pin.h"

namespace {

// Generates keys, builds X.509 certificates for them and writes either as PEM. make_board_creds
// joins the steps: new_cert builds and signs a certificate for the key, and the pin is then taken
// from that certificate. new_cert adds its extensions through add_extension, which frees its own
// object because X509_add_ext stores a copy. For a signed chain the authority is made first, then
// passed in the options of the next certificate.
bool add_extension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  if (ext == nullptr) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

}  // namespace

owned_key new_ec_key(const char* curve) {
  return owned_key(EVP_EC_gen(curve));
}

owned_key new_rsa_key(unsigned bits) {
  return owned_key(EVP_RSA_gen(bits));
}

owned_key new_dsa_key_of_size(int bits) {
  BIGNUM* p = BN_new();
  BIGNUM* q = BN_new();
  BIGNUM* g = BN_new();
  BIGNUM* y = BN_new();
  // An odd number of exactly bits bits, a 160-bit one, a generator and a
  // public number below p: the sizes a DSA key of that kind would have.
  BN_rand(p, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_rand(q, 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  BN_set_word(g, 2);
  // One bit shorter than p, whose top bit is set: with bits 1024, p is at least 2^1023 and y is
  // below it.
  BN_rand(y, bits - 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_Q, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, y);
  // The builder only keeps pointers to the numbers until this call copies them, so they must not
  // be freed earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  // Stays null if DSA is unavailable or the import fails, and the caller then gets an empty owner.
  EVP_PKEY* key = nullptr;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(p);
  BN_free(q);
  BN_free(g);
  BN_free(y);
  return owned_key(key);
}

owned_cert new_cert(EVP_PKEY* key, const CertOptions& o) {
  // Counts up across calls, so certificates from one issuer get different serial numbers.
  static long serial = 1;
  owned_cert cert(X509_new());
  X509* c = cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), o.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(c), o.valid_until);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1, 0);
  // Copies the name, so the CN must already be in it for a self-signed certificate to have
  // matching issuer and subject.
  X509_set_issuer_name(c, o.issuer != nullptr ? X509_get_subject_name(o.issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, o.issuer != nullptr ? o.issuer : c, c, nullptr, nullptr, 0);
  bool ok = true;
  if (o.is_ca) {
    ok = add_extension(c, &v3, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(c, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = add_extension(c, &v3, NID_basic_constraints, "CA:FALSE") &&
         add_extension(c, &v3, NID_ext_key_usage, "serverAuth");
  }
  if (ok && !o.san.empty()) ok = add_extension(c, &v3, NID_subject_alt_name, o.san.c_str());
  // Chosen independently of the issuer's name: with issuer set but issuer_key null, the
  // certificate names the authority yet is signed with its own key.
  EVP_PKEY* signer = o.issuer_key != nullptr ? o.issuer_key : key;
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(c, signer, o.digest != nullptr ? o.digest : EVP_sha256()) <= 0) {
    return owned_cert();
  }
  return cert;
}

bool write_cert_pem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // errors in flushing buffered data.
  return fclose(f) == 0 && ok;
}

bool write_key_pem(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(f) == 0 && ok;
}

bool make_board_creds(owned_key key, const CertOptions& options, BoardCreds* board) {
  if (key == nullptr) return false;
  // Must precede the move, which leaves key null. If new_cert fails, board keeps the key with a
  // null certificate and an empty pin.
  board->cert = new_cert(key.get(), options);
  board->key = std::move(key);
  board->pin = board->cert != nullptr ? spki_pin(board->cert.get()) : "";
  return !board->pin.empty();
}
