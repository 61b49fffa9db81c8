// The facts of a board's certificate, read with the toolkit's own parsers.
#include "certificate_facts.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include "key_strength.h"

namespace {

// A name on one line, its parts as a directory writes them, most specific
// first; bytes outside ASCII are written as escapes.
std::string name_text(const X509_NAME* name) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "";
  std::string text;
  if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    if (data != nullptr && len > 0) text.assign(data, static_cast<size_t>(len));
  }
  BIO_free(out);
  return text;
}

// A certificate time in UTC, as ISO 8601 writes it; empty when it cannot be read.
std::string time_text(const ASN1_TIME* t) {
  struct tm when = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &when) != 1) return "";
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &when) == 0) return "";
  return text;
}

// Whole days from now to the end, rounded down: an hour past the end is day -1.
long long days_until(const ASN1_TIME* end, time_t now) {
  ASN1_TIME* from = ASN1_TIME_set(nullptr, now);
  int days = 0;
  int seconds = 0;
  bool known = from != nullptr && end != nullptr && ASN1_TIME_diff(&days, &seconds, from, end) == 1;
  ASN1_TIME_free(from);
  if (!known) return 0;
  // The two parts have one sign; a negative rest is one more day gone.
  return days - (seconds < 0 ? 1 : 0);
}

}  // namespace

bool read_certificate_facts(X509* cert, time_t now, certificate_facts* facts) {
  *facts = certificate_facts();
  if (cert == nullptr) return false;
  facts->subject = name_text(X509_get_subject_name(cert));
  facts->issuer = name_text(X509_get_issuer_name(cert));
  facts->not_before = time_text(X509_get0_notBefore(cert));
  facts->not_after = time_text(X509_get0_notAfter(cert));
  facts->days_left = days_until(X509_get0_notAfter(cert), now);
  facts->self_signed = X509_self_signed(cert, 0) == 1;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  key_size size = judge_key_size(key);
  if (size.kind != nullptr) {
    facts->key_type = size.kind;
    facts->key_bits = size.bits;
  } else if (key != nullptr) {
    const char* name = EVP_PKEY_get0_type_name(key);
    facts->key_type = name != nullptr ? name : "unknown";
    facts->key_bits = EVP_PKEY_get_bits(key);
  }
  return true;
}
