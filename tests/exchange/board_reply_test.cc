// The board's own words read from a refusing reply: the attribute reader, the
// shown form of a word (escapes, the cut) and the masking of the reply.
#include "board_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "globals.h"
#include "mask.h"

namespace {

TEST(BoardReply, Attributes) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    std::string value;
  };
  const Case cases[] = {
      {R"(<RESPONSE STATUS="0x0023" MESSAGE="Power control is locked"/>)", "STATUS", true,
       "0x0023"},
      {R"(<RESPONSE STATUS="0x0023" MESSAGE="Power control is locked"/>)", "MESSAGE", true,
       "Power control is locked"},
      {R"(<RESPONSE STATUS = '0x1' MESSAGE='it''s'/>)", "STATUS", true, "0x1"},
      {R"(<RESPONSE STATUS=0x0023/>)", "STATUS", true, "0x0023"},
      {R"(<RESPONSE STATUS="0x0023" MESSAGE=""/>)", "MESSAGE", true, ""},
      {R"(<RESPONSE STATUS="0x0023"/>)", "MESSAGE", false, ""},
      // A name without '=' is no attribute; a later one is.
      {R"(<RESPONSE MESSAGE STATUS text MESSAGE="b"/>)", "MESSAGE", true, "b"},
      // A value without its closing quote runs to the end.
      {R"(<RESPONSE STATUS="0x0023" MESSAGE="cut)", "MESSAGE", true, "cut"},
      {"<RESPONSE STATUS=", "STATUS", true, ""},
      // A name inside a longer one is not the attribute.
      {R"(<RESPONSE ERRMESSAGE="x" XSTATUS="0x9" STATUS="0x0023"/>)", "STATUS", true, "0x0023"},
      {R"(<RESPONSE ERRMESSAGE="x" STATUS="0x0023"/>)", "MESSAGE", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string value;
    EXPECT_EQ(reply_attribute(c.text, c.name, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(BoardReply, ShownWords) {
  struct Case {
    const char* name;
    std::string word;
    std::string shown;
  };
  const std::string m199(199, 'm');
  const Case cases[] = {
      {"plain", "Power control is locked", "Power control is locked"},
      {"control bytes", std::string("a\x1b[2J\tb\x7f\0c", 10), "a\\x1b[2J\\x09b\\x7f\\x00c"},
      {"exactly 200 bytes", std::string(200, 'm'), std::string(200, 'm')},
      {"cut at 200 bytes", std::string(300, 'm'), std::string(200, 'm')},
      {"an escape is never cut", m199 + "\x01" + "z", m199},
      {"a character is never cut", m199 + "\xc3\xa9" + "z", m199},
      {"a whole character at the end stays", std::string(198, 'm') + "\xc3\xa9" + "z",
       std::string(198, 'm') + "\xc3\xa9"},
      {"a three-byte character cut", std::string(198, 'm') + "\xe2\x82\xac", std::string(198, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_reply_word(c.word), c.shown);
  }
}

// The reply is masked as its record is before its words are read: a value the
// run remembers, and an attribute whose name is a secret's.
TEST(BoardReply, MaskedAsTheRecords) {
  reset_run_state();
  mask_remember_value("hunter2");
  const char reply[] = "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"bad hunter2\" PASSWORD=\"x\"/>\n";
  reply_words w = read_reply_words(reply, strlen(reply));
  EXPECT_TRUE(w.seen);
  EXPECT_EQ(w.status, "0x005f");
  EXPECT_TRUE(w.has_message);
  EXPECT_EQ(w.message, "bad ********");
  // The first refusing reply of a run stands.
  note_refusing_reply(reply, strlen(reply));
  const char later[] = "<RESPONSE STATUS=\"0x0001\"/>\n";
  note_refusing_reply(later, strlen(later));
  EXPECT_EQ(refusing_reply().status, "0x005f");
  // A STATUS with no value to read keeps what the status check reads, as
  // masked: never a part of a remembered value.
  const char odd[] = "<R STATUS: 0x0001\n";
  EXPECT_EQ(read_reply_words(odd, strlen(odd)).status, "0001");
  const char secret_field[] = "<R STATUS: 0xhunter2\n";
  EXPECT_EQ(read_reply_words(secret_field, strlen(secret_field)).status, "****");
  const char hidden_status[] = "<R X='hunter2STATUS: 0x0001'/>\n";
  mask_remember_value("hunter2STATUS: 0x0001");
  EXPECT_EQ(read_reply_words(hidden_status, strlen(hidden_status)).status, "********");
  mask_forget_values();
  reset_run_state();
  EXPECT_FALSE(refusing_reply().seen);
}

}  // namespace
