// Tests of the message module: the same bytes on the console and in the log,
// each message to its places only, whatever its length.
#include "messages.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdio>
#include <string>

#include "globals.h"
#include "mem_log.h"

namespace {

class MessagesTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    bio_out = BIO_new(BIO_s_mem());
  }
  void TearDown() override {
    BIO_free(bio_out);
    bio_out = nullptr;
  }

  std::string log_text() { return mem_bio_text(bio_out); }
};

// What one call wrote to each place.
struct Written {
  std::string out;
  std::string err;
};

enum message_kind { CONSOLE_AND_LOG, LOG_ONLY, CONSOLE_ONLY, STDERR_ONLY };

Written write_one(message_kind kind, const std::string& text) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  switch (kind) {
    case CONSOLE_AND_LOG:
      console_and_log("[%s]\n", text.c_str());
      break;
    case LOG_ONLY:
      log_only("[%s]\n", text.c_str());
      break;
    case CONSOLE_ONLY:
      console_only("[%s]\n", text.c_str());
      break;
    case STDERR_ONLY:
      stderr_only("[%s]\n", text.c_str());
      break;
  }
  Written w;
  w.err = testing::internal::GetCapturedStderr();
  w.out = testing::internal::GetCapturedStdout();
  return w;
}

// Texts around the length that the module formats on its stack, and ones
// that hold format directives, which are only ever arguments.
TEST_F(MessagesTest, EachKindWritesItsPlacesWhole) {
  const std::string kTexts[] = {
      "",
      "short",
      std::string(1021, 'a'),
      std::string(1022, 'b'),
      std::string(1020, 'c'),
      std::string(5000, 'd'),
      "%s%n%d",
  };
  struct Case {
    const char* name;
    message_kind kind;
    bool out, err, log;
  };
  const Case kCases[] = {
      {"console and log", CONSOLE_AND_LOG, true, false, true},
      {"log only", LOG_ONLY, false, false, true},
      {"console only", CONSOLE_ONLY, true, false, false},
      {"standard error only", STDERR_ONLY, false, true, false},
  };
  for (const Case& c : kCases) {
    for (const std::string& text : kTexts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(text.size()) + " bytes");
      (void)BIO_reset(bio_out);
      std::string line = "[" + text + "]\n";
      Written w = write_one(c.kind, text);
      EXPECT_EQ(w.out, c.out ? line : "");
      EXPECT_EQ(w.err, c.err ? line : "");
      EXPECT_EQ(log_text(), c.log ? line : "");
    }
  }
}

// Before the log is open, a message still reaches the console.
TEST_F(MessagesTest, NoLogYet) {
  BIO_free(bio_out);
  bio_out = nullptr;
  Written w = write_one(CONSOLE_AND_LOG, "before the log");
  EXPECT_EQ(w.out, "[before the log]\n");
}

// A traffic record keeps the count it is given and masks credentials on the
// console and in the log alike, long texts included.
TEST_F(MessagesTest, TrafficRecords) {
  std::string padding(3000, ' ');
  std::string text = "<LOGIN USER_LOGIN=\"admin\"" + padding + "PASSWORD=\"secret\"/>\n";
  std::string shown = "<LOGIN USER_LOGIN=\"admin\"" + padding + "PASSWORD=\"********\"/>\n";
  std::string count = std::to_string(text.size());

  testing::internal::CaptureStdout();
  print_traffic_record("Sending", static_cast<int>(text.size()), text.c_str(), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sending (" + count + "):\n" + shown + "\n");
  EXPECT_EQ(log_text(), "Sending (" + count + "):\n" + shown + "\n");

  (void)BIO_reset(bio_out);
  testing::internal::CaptureStdout();
  print_traffic_record("Receiving", 7, "<R/>\n", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log_text(), "Receiving (7):\n<R/>\n\n");
}

// A record shows the control bytes of what it carries as \xhh, but for TAB, CR
// and LF, so that a board's bytes reach no terminal as a command; bytes from
// 0x80 up stay (they carry UTF-8), and the count stays that of the bytes.
TEST_F(MessagesTest, TrafficRecordsShowControlBytes) {
  std::string every_control;
  std::string every_spelled;
  for (int c = 1; c < 0x20; c++) {
    every_control += static_cast<char>(c);
    if (c == '\t' || c == '\n' || c == '\r') {
      every_spelled += static_cast<char>(c);
    } else {
      char spelled[8];
      snprintf(spelled, sizeof spelled, "\\x%02x", c);
      every_spelled += spelled;
    }
  }
  struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a terminal's escape sequences", "<R M=\"\x1b[2J\x1b]0;title\x07 ok\"/>\n",
       "<R M=\"\\x1b[2J\\x1b]0;title\\x07 ok\"/>\n"},
      {"every control byte", every_control, every_spelled},
      {"DEL",
       "a\x7f"
       "b",
       "a\\x7fb"},
      {"UTF-8 and other high bytes stay", "caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
      {"a backslash stays", "\\x1b", "\\x1b"},
      {"a hidden secret shows no escape",
       "<L PASSWORD='a\x1b"
       "b' N='\x01'/>",
       "<L PASSWORD='********' N='\\x01'/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)BIO_reset(bio_out);
    testing::internal::CaptureStdout();
    print_traffic_record("Receiving", static_cast<int>(c.text.size()), c.text.c_str(), true);
    std::string record = "Receiving (" + std::to_string(c.text.size()) + "):\n" + c.shown + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), record);
    EXPECT_EQ(log_text(), record);
  }
}

}  // namespace
