// The certification authorities: the store they come from and the check of a
// board's certificate chain and name against them.
#include "authority.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>

#include "board_address.h"

namespace {

// Loads the authorities into store: ca_file, or the hashed directory that the
// toolkit's environment variable names, else the system's default one.
bool load_authorities(X509_STORE* store, const std::string& ca_file) {
  if (!ca_file.empty()) return X509_STORE_load_file(store, ca_file.c_str()) == 1;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  const char* dir = getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  return lookup != nullptr && X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) == 1;
}

// Asks the check to match the board's IPv6 address, without its zone, which
// no certificate names; false when the board's bracketed host is no IPv6 literal.
bool name_the_ipv6_host(X509_VERIFY_PARAM* param, const std::string& board) {
  sockaddr_in6 address;
  if (!scan_ipv6(board.c_str(), &address)) return false;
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
    case HOST_NAME:
      return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
    case HOST_INVALID:
      break;
  }
  return false;
}

}  // namespace

bool authorities_vouch(X509* leaf, STACK_OF(X509) * chain, const std::string& board,
                       const std::string& ca_file) {
  std::string host = board_host(board.c_str());
  if (host.empty()) return false;

  // Failures to load are no news for the log: the pin rule decides then.
  ERR_set_mark();
  bool vouched = false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  if (store != nullptr && check != nullptr && load_authorities(store, ca_file) &&
      X509_STORE_CTX_init(check, store, leaf, chain) == 1 &&
      X509_STORE_CTX_set_default(check, "ssl_server") == 1) {
    vouched = name_the_host(X509_STORE_CTX_get0_param(check), board, host) &&
              X509_verify_cert(check) == 1;
  }
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);
  ERR_pop_to_mark();
  return vouched;
}
