// The board's name read as a host and, where it is one, a dotted or a
// bracketed IPv6 address; its port; and the name the pin file knows it by.
#include "board_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connection.h"

bool board_host_bracketed(const char* name) {
  return name[0] == '[';
}

std::string board_host(const char* name) {
  if (!board_host_bracketed(name)) return std::string(name, strcspn(name, ":/"));
  return std::string(name + 1, strcspn(name + 1, "]"));
}

size_t board_host_end(const char* name) {
  if (!board_host_bracketed(name)) return strcspn(name, ":/");
  size_t close = 1 + strcspn(name + 1, "]");
  return name[close] == ']' ? close + 1 : close;
}

bool scan_ipv6(const char* name, sockaddr_in6* address) {
  size_t end = board_host_end(name);
  if (!board_host_bracketed(name) || end < 2 || name[end - 1] != ']') return false;
  std::string host = board_host(name);
  // A numeric host only: the literal, and a zone by its interface's name or number.
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  bool found = answer->ai_family == AF_INET6 && answer->ai_addrlen == sizeof *address;
  if (found) memcpy(address, answer->ai_addr, sizeof *address);
  freeaddrinfo(answer);
  return found;
}

bool ipv6_names_ipv4(const sockaddr_in6& address, unsigned char dotted[4]) {
  if (!IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) return false;
  memcpy(dotted, address.sin6_addr.s6_addr + 12, 4);
  return true;
}

std::string dotted_text(const unsigned char address[4]) {
  // Written digit by digit: every line of a pin file is keyed through here.
  char dotted[16];
  char* end = dotted;
  for (int i = 0; i < 4; i++) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, dotted + sizeof dotted, address[i]).ptr;
  }
  return std::string(dotted, static_cast<size_t>(end - dotted));
}

host_kind scan_dotted(const char* host, unsigned char address[4]) {
  unsigned char numbers[4] = {0, 0, 0, 0};
  int number = 0;
  bool has_digit = false;
  int dots = 0;  // counts up to 4; more dots change nothing
  for (const char* p = host;; p++) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      number = number * 10 + (c - '0');
      if (number > 255) return HOST_INVALID;
      has_digit = true;
    } else if (c == '.') {
      if (!has_digit) return HOST_INVALID;
      if (dots < 4) {
        numbers[dots] = static_cast<unsigned char>(number);
        dots++;
      }
      number = 0;
      has_digit = false;
    } else {
      if (!has_digit) return HOST_NAME;
      if (dots < 3) return HOST_INVALID;
      if (dots == 3) numbers[3] = static_cast<unsigned char>(number);
      memcpy(address, numbers, sizeof numbers);
      return HOST_ADDRESS;
    }
  }
}

bool split_target(const char* target, const char* default_port, std::string* host,
                  std::string* port) {
  *host = board_host(target);
  size_t cut = board_host_end(target);
  if (target[cut] == ':') {
    const char* rest = target + cut + 1;
    port->assign(rest, strcspn(rest, "/"));
    return true;
  }
  if (default_port == nullptr) return false;
  port->assign(default_port);
  return true;
}

namespace {

// A bracketed IPv6 host as the pin file keys it: the address in its shortest
// form, and its zone by the interface's name (its number when it has none);
// an address that names an IPv4 address is that address, dotted.
bool ipv6_key(const char* target, std::string* key) {
  sockaddr_in6 address;
  char text[INET6_ADDRSTRLEN];
  if (!scan_ipv6(target, &address)) return false;
  unsigned char dotted[4];
  if (ipv6_names_ipv4(address, dotted)) {
    *key = dotted_text(dotted);
    return true;
  }
  if (inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text) == nullptr) return false;
  *key = std::string("[") + text;
  if (address.sin6_scope_id != 0) {
    char interface[IF_NAMESIZE];
    if (if_indextoname(address.sin6_scope_id, interface) != nullptr) {
      *key += std::string("%") + interface;
    } else {
      *key += "%" + std::to_string(address.sin6_scope_id);
    }
  }
  *key += "]";
  return true;
}

// The host as the pin file keys it; false when the connection could reach no
// such host.
bool host_key(const std::string& host, std::string* key) {
  unsigned char address[4];
  switch (scan_dotted(host.c_str(), address)) {
    case HOST_ADDRESS:
      *key = dotted_text(address);
      return true;
    case HOST_INVALID:
      return false;
    case HOST_NAME:
      break;
  }
  // Host names are compared as the name system compares them: letters in any
  // case, and "board." is the rooted spelling of "board". The dots stay where
  // taking them off would make the name read as an address ("10.0.0.5.").
  std::string name = host;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t end = name.find_last_not_of('.');
  if (end == std::string::npos) return false;
  std::string rootless = name.substr(0, end + 1);
  if (scan_dotted(rootless.c_str(), address) == HOST_NAME) name = rootless;
  *key = name;
  return true;
}

// Reads a number of digits from text at *i, without a leading zero unless
// it is "0", up to most; false when there is none or it passes most.
bool take_plain_number(std::string_view text, size_t* i, long most) {
  size_t start = *i;
  long value = 0;
  while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') {
    value = value * 10 + (text[*i] - '0');
    if (value > most) return false;
    (*i)++;
  }
  size_t digits = *i - start;
  return digits > 0 && (digits == 1 || text[start] != '0');
}

// Whether a board is keyed as it is written, as are the spellings that
// board_pin_key writes itself: four dotted numbers without leading zeros, or
// a name of lower-case letters, digits, '-', '_' and inner dots that begins
// with a letter; then ':' and a port other than 443, without a leading zero,
// or nothing. Every line of a pin file is keyed, and the tool writes its
// boards so: such a board is keyed without reading it as a connection would.
bool keys_as_written(std::string_view field) {
  size_t i = 0;
  if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') {
    while (i < field.size() &&
           ((field[i] >= 'a' && field[i] <= 'z') || (field[i] >= '0' && field[i] <= '9') ||
            field[i] == '-' || field[i] == '_' || field[i] == '.')) {
      i++;
    }
    if (field[i - 1] == '.') return false;
  } else {
    for (int number = 0; number < 4; number++) {
      if (number > 0 && (i == field.size() || field[i++] != '.')) return false;
      if (!take_plain_number(field, &i, 255)) return false;
    }
  }
  if (i == field.size()) return true;
  if (field[i++] != ':') return false;
  size_t port_start = i;
  if (!take_plain_number(field, &i, 65535) || i != field.size()) return false;
  return field.substr(port_start) != "443" && field.substr(port_start) != "0";
}

}  // namespace

bool board_pin_key(const char* name, std::string* key) {
  key->clear();
  if (keys_as_written(name)) {
    key->assign(name);
    return true;
  }
  // The board is reached through the connect target the connection makes.
  // Every line of a pin file is keyed here: the texts keep their room from
  // one call to the next.
  static std::string target;
  static std::string host;
  static std::string port_text;
  target.assign(name).append(":443");
  if (!split_target(target.c_str(), nullptr, &host, &port_text)) return false;
  int port = SIO_port_number(port_text.c_str());
  std::string host_part;
  bool read = board_host_bracketed(name) ? ipv6_key(target.c_str(), &host_part)
                                         : host_key(host, &host_part);
  if (port < 0 || !read) return false;
  key->assign(host_part);
  if (port != 443) key->append(":").append(std::to_string(port));
  return true;
}
