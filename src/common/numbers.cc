// Numbers read from text, over std::from_chars.
#include "numbers.h"

#include <charconv>
#include <climits>
#include <system_error>

bool parse_number(std::string_view text, long long min, long long max, long long* value) {
  if (text.empty()) return false;
  // from_chars takes a '-' of its own accord; a range without negatives refuses it.
  if (text.front() == '-' && min >= 0) return false;
  long long number = 0;
  const char* end = text.data() + text.size();
  std::from_chars_result read = std::from_chars(text.data(), end, number);
  if (read.ec != std::errc() || read.ptr != end) return false;
  if (number < min || number > max) return false;
  *value = number;
  return true;
}

namespace {

// The blanks the C library skips before a number: space, \t, \n, \v, \f and \r.
bool is_c_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

long long leading_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_c_blank(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // The digits are read unsigned, so that the magnitude of LLONG_MIN fits.
  unsigned long long magnitude = 0;
  std::from_chars_result read =
      std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  if (read.ec == std::errc::invalid_argument) return 0;
  constexpr unsigned long long kMostPositive = LLONG_MAX;
  if (negative) {
    // LLONG_MIN's magnitude has no positive long long to be negated from.
    if (read.ec == std::errc::result_out_of_range || magnitude > kMostPositive) return LLONG_MIN;
    return -static_cast<long long>(magnitude);
  }
  if (read.ec == std::errc::result_out_of_range || magnitude > kMostPositive) return LLONG_MAX;
  return static_cast<long long>(magnitude);
}
