// The certification authorities: the store they come from and the check of a
// board's certificate chain and name against them.
#include "authority.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "board_address.h"

namespace {

// The authorities' security level: every signature below the trusted
// authority must give 80 bits of security, which MD5 and SHA-1 do not, and
// every key of the chain must be as strong.
constexpr int kAuthorityLevel = 1;

// Whether the store holds at least one certificate.
bool holds_a_certificate(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  return false;
}

// Loads the authorities into store: ca_file, or the hashed directory that the
// toolkit's environment variable names, else the system's default one. False
// when there is none to ask; *file_empty then says that ca_file holds no
// certificate that can be read.
bool load_authorities(X509_STORE* store, const std::string& ca_file, bool* file_empty) {
  *file_empty = false;
  if (!ca_file.empty()) {
    X509_STORE_load_file(store, ca_file.c_str());
    *file_empty = !holds_a_certificate(store);
    return !*file_empty;
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  const char* dir = getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  return lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) == 1;
}

// Asks the check to match the board's IPv6 address, without its zone, which
// no certificate names, or the IPv4 address that it names; false when the
// board's bracketed host is no IPv6 literal.
bool name_the_ipv6_host(X509_VERIFY_PARAM* param, const std::string& board) {
  sockaddr_in6 address;
  if (!scan_ipv6(board.c_str(), &address)) return false;
  // An IPv4 address in IPv6 form is the IPv4 board it names.
  unsigned char dotted[4];
  if (ipv6_names_ipv4(address, dotted)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, dotted_text(dotted).c_str()) == 1;
  }
  char ip[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &address.sin6_addr, ip, sizeof ip) == nullptr) return false;
  return X509_VERIFY_PARAM_set1_ip_asc(param, ip) == 1;
}

// Asks the check to match the board's host: the address of a bracketed or a
// dotted host, as the connection reads it, else the host as a DNS name. A host
// that is none of them can be named by no certificate.
bool name_the_host(X509_VERIFY_PARAM* param, const std::string& board, const std::string& host) {
  if (board_host_bracketed(board.c_str())) return name_the_ipv6_host(param, board);
  unsigned char address[4];
  switch (scan_dotted(host.c_str(), address)) {
    case HOST_ADDRESS: {
      char ip[16];
      snprintf(ip, sizeof ip, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
      return X509_VERIFY_PARAM_set1_ip_asc(param, ip) == 1;
    }
    case HOST_NAME: {
      // "b*.example" could be made to match names its owner never meant; and
      // a common name is no statement that the certificate is for a host.
      X509_VERIFY_PARAM_set_hostflags(
          param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      // "board." is the rooted spelling of "board", which certificates name.
      size_t len = host.size();
      if (len > 1 && host[len - 1] == '.') len--;
      return X509_VERIFY_PARAM_set1_host(param, host.data(), len) == 1;
    }
    case HOST_INVALID:
      break;
  }
  return false;
}

}  // namespace

authority_verdict authorities_vouch(X509* leaf, STACK_OF(X509) * chain, const std::string& board,
                                    const std::string& ca_file) {
  std::string host = board_host(board.c_str());
  // Failures to load are no news for the log: the pin rule decides then.
  ERR_set_mark();
  bool vouched = false;
  bool file_empty = false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (store != nullptr && check != nullptr && load_authorities(store, ca_file, &file_empty) &&
      !host.empty() && X509_STORE_CTX_init(check, store, leaf, chain) == 1 &&
      X509_STORE_CTX_set_default(check, "ssl_server") == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    X509_VERIFY_PARAM_set_auth_level(param, kAuthorityLevel);
    vouched = name_the_host(param, board, host) && X509_verify_cert(check) == 1;
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_pop_to_mark();
  if (file_empty) return AUTHORITY_FILE_EMPTY;
  return vouched ? AUTHORITY_VOUCHES : AUTHORITY_SILENT;
}
