// The board's name read as a host and, where it is one, a dotted address.
#include "board_address.h"

#include <cstring>

std::string board_host(const char* name) {
  return std::string(name, strcspn(name, ":/"));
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
