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

namespace {

// Digits on one side of a point of a number of seconds: nine at most, over
// thirty years before it.
constexpr size_t kMaxSecondsDigits = 9;

bool is_seconds_part(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxSecondsDigits) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool parse_seconds(std::string_view text, long long* ms) {
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "0" : text.substr(point + 1);
  if (!is_seconds_part(whole) || !is_seconds_part(fraction)) return false;
  long long seconds = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // Three digits of the fraction make the milliseconds; any later digit that
  // is not 0 adds one.
  long long millis = 0;
  for (size_t i = 0; i < 3; i++) {
    millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  if (fraction.find_first_not_of('0', 3) != std::string_view::npos) millis++;
  *ms = seconds * 1000 + millis;
  return true;
}
