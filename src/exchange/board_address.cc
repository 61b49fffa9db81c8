// The board's name read as a host and, where it is one, a dotted or a
// bracketed IPv6 address.
#include "board_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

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
