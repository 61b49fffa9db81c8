// Tests of the helpers at the bottom of the tool and the simulator: numbers
// and seconds read from text, key pins and the clock.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <string>
#include <string_view>
#include <thread>

#include "clock.h"
#include "key_pin.h"
#include "key_pins.h"
#include "numbers.h"

namespace {

struct NumberCase {
  std::string_view text;
  long long min;
  long long max;
  bool ok;
  long long value;  // when ok
};

const NumberCase kNumbers[] = {
    {"0", 0, 10, true, 0},
    {"10", 0, 10, true, 10},
    {"11", 0, 10, false, 0},
    {"007", 0, 10, true, 7},
    {"65535", 0, 65535, true, 65535},
    {"65536", 0, 65535, false, 0},
    {"-1", 0, 10, false, 0},
    {"-0", 0, 10, false, 0},
    {"-5", -10, 10, true, -5},
    {"-11", -10, 10, false, 0},
    {"+5", -10, 10, false, 0},
    {"+5", 0, 10, false, 0},
    {"", 0, 10, false, 0},
    {"-", -10, 10, false, 0},
    {" 5", 0, 10, false, 0},
    {"5 ", 0, 10, false, 0},
    {"5x", 0, 10, false, 0},
    {"0x5", 0, 10, false, 0},
    {"1.0", 0, 10, false, 0},
    {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
    {"9223372036854775808", 0, LLONG_MAX, false, 0},
    {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
    {"99999999999999999999999", 0, LLONG_MAX, false, 0},
};

// A whole text within its range, or a refusal that leaves the value alone.
TEST(CommonNumbers, WholeTextWithinRange) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(std::string("'") + std::string(c.text) + "' in [" + std::to_string(c.min) + ", " +
                 std::to_string(c.max) + "]");
    long long value = 42;
    EXPECT_EQ(parse_number(c.text, c.min, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 42);
  }
}

// The text's bytes only: a NUL inside the text is not its end.
TEST(CommonNumbers, EmbeddedNulIsNotTheEnd) {
  long long value = 42;
  EXPECT_FALSE(parse_number(std::string_view("12\0"
                                             "3",
                                             4),
                            0, 1000, &value));
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(parse_number(std::string_view("123", 2), 0, 1000, &value));
  EXPECT_EQ(value, 12);
}

struct LeadingCase {
  std::string_view text;
  long long value;
};

const LeadingCase kLeading[] = {
    {"443", 443},
    {"  8443x", 8443},
    {"\t\n\v\f\r 7", 7},
    {"+80", 80},
    {"-1", -1},
    {"- 1", 0},
    {"+-1", 0},
    {"", 0},
    {"   ", 0},
    {"http", 0},
    {"12:443", 12},
    {"9223372036854775807", LLONG_MAX},
    {"9223372036854775808", LLONG_MAX},
    {"123456789012345678901234567890", LLONG_MAX},
    {"-9223372036854775808", LLONG_MIN},
    {"-9223372036854775809", LLONG_MIN},
    {"-123456789012345678901234567890", LLONG_MIN},
};

// The number at the start of a text, read as the C library reads it.
TEST(CommonNumbers, LeadingNumber) {
  for (const LeadingCase& c : kLeading) {
    SCOPED_TRACE(std::string("'") + std::string(c.text) + "'");
    EXPECT_EQ(leading_number(c.text), c.value);
  }
}

struct SecondsCase {
  std::string_view text;
  bool ok;
  long long ms;  // when ok
};

const SecondsCase kSeconds[] = {
    {"0", true, 0},
    {"0.000", true, 0},
    {"2", true, 2000},
    {"2.5", true, 2500},
    {"007.25", true, 7250},
    {"1.2341", true, 1235},  // a fraction of a millisecond counts whole,
    {"0.0001", true, 1},     // so a bound below a millisecond is still one
    {"0.9999", true, 1000},
    {"1.234000000", true, 1234},
    {"999999999.999999999", true, 999999999000LL + 1000},
    {"1000000000", false, 0},    // ten digits before the point
    {"1.0000000000", false, 0},  // ten after it
    {".5", false, 0},
    {"5.", false, 0},
    {"", false, 0},
    {".", false, 0},
    {"abc", false, 0},
    {"-1", false, 0},
    {"+1", false, 0},
    {"1e3", false, 0},
    {"1e999", false, 0},
    {"5s", false, 0},
    {" 1", false, 0},
    {"1 ", false, 0},
    {"1.2.3", false, 0},
    {"1,5", false, 0},
    {"0x10", false, 0},
};

// A number of seconds, decimals allowed, read into milliseconds.
TEST(CommonNumbers, Seconds) {
  for (const SecondsCase& c : kSeconds) {
    SCOPED_TRACE(std::string("'") + std::string(c.text) + "'");
    long long ms = 42;
    EXPECT_EQ(parse_seconds(c.text, &ms), c.ok);
    EXPECT_EQ(ms, c.ok ? c.ms : 42);
  }
}

// A key pin is the SHA-256 of the DER SubjectPublicKeyInfo in base64, the same
// from the key and from a certificate that carries it.
TEST(CommonKeyPin, CertificateAndKeyGiveTheSamePin) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASSERT_EQ(X509_set_pubkey(cert, key), 1);

  std::string expected = pin_worked_out(key);
  ASSERT_NE(expected, "");

  EXPECT_EQ(spki_pin(key), expected);
  EXPECT_EQ(spki_pin(cert), expected);
  EXPECT_EQ(expected.size(), 8u + 44u);

  X509* keyless = X509_new();
  EXPECT_EQ(spki_pin(keyless), "");
  EXPECT_EQ(spki_pin(static_cast<const X509*>(nullptr)), "");
  EXPECT_EQ(spki_pin(static_cast<const EVP_PKEY*>(nullptr)), "");
  X509_free(keyless);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The clock moves forward with the time slept, never back.
TEST(CommonClock, MonotonicMilliseconds) {
  long long before = monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long long after = monotonic_ms();
  EXPECT_GE(after - before, 20);
}

}  // namespace
