// Tests of the hiding of credentials in the traffic records.
#include "mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds mask_secrets texts as they pass between tool and board and checks which bytes it replaces.
// A table pairs each text with its masked form, or with null where the function must hand back the
// text it was given. Two further tests cover the output buffer: the largest growth a text can
// have, and a buffer too small for the result.
struct MaskCase {
  const char* name;
  const char* text;
  const char* shown;  // null: the text is shown unchanged, without a copy
};

// The mask has eight asterisks whatever the value's length, so a 40-digit value and an empty
// quoted one look alike. An attribute is masked when its own name contains the word, and VALUE
// when its element's name does. An unquoted value ends at a blank or at "/>", but a slash inside
// it belongs to it: a/b is masked whole. With no bytes at all, an unquoted value is left alone.
const MaskCase kMaskCases[] = {
    {"login attribute in double quotes", "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"secret\">\n",
     "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********\">\n"},
    {"login attribute in apostrophes", "<LOGIN USER_LOGIN='admin' PASSWORD='s3cr3t!'/>",
     "<LOGIN USER_LOGIN='admin' PASSWORD='********'/>"},
    {"element with a VALUE attribute",
     "<MOD_USER USER_LOGIN=\"x\"><PASSWORD value=\"y\"/></MOD_USER>\n",
     "<MOD_USER USER_LOGIN=\"x\"><PASSWORD value=\"********\"/></MOD_USER>\n"},
    {"element name containing the word, apostrophes", "<SET_SNMP_SECRET VALUE='abc'/>",
     "<SET_SNMP_SECRET VALUE='********'/>"},
    {"any case in names", "<set_Passphrase Value=\"a\" pAsSwOrD=\"b\"/>",
     "<set_Passphrase Value=\"********\" pAsSwOrD=\"********\"/>"},
    {"a name that contains the word", "<ADD_USER USER_PASSWORD=\"p\" ADMIN_SECRET_KEY=\"k\"/>",
     "<ADD_USER USER_PASSWORD=\"********\" ADMIN_SECRET_KEY=\"********\"/>"},
    {"long value", "<X SECRET=\"0123456789012345678901234567890123456789\"/>",
     "<X SECRET=\"********\"/>"},
    {"empty value grows to eight asterisks", "<X PASSWORD=\"\"/>", "<X PASSWORD=\"********\"/>"},
    {"blanks around the equals sign", "<X PASSWORD \t= \n'abc' USER='u'/>",
     "<X PASSWORD \t= \n'********' USER='u'/>"},
    {"value running to the end", "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"sec",
     "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********"},
    {"value running to the end, just its quote", "<LOGIN PASSWORD='", "<LOGIN PASSWORD='********"},
    {"element value running to the end", "<PASSWORD VALUE=\"abc", "<PASSWORD VALUE=\"********"},
    {"unquoted value", "<X PASSWORD=abc/>", "<X PASSWORD=********/>"},
    {"unquoted value before a blank", "<X PASSWORD=a/b USER=u>", "<X PASSWORD=******** USER=u>"},
    {"a quote of the other kind inside a value", "<X PASSWORD=\"it's\" SECRET='say \"hi\"'/>",
     "<X PASSWORD=\"********\" SECRET='********'/>"},
    {"a '>' inside a value does not end the tag", "<X A=\"1>2\" PASSWORD=\"p\"/>",
     "<X A=\"1>2\" PASSWORD=\"********\"/>"},
    {"several commands and a reply in one text",
     "<RESPONSE STATUS=\"0x0000\"/>\n<LOGIN PASSWORD=\"a\"/><X/><USER_SECRET VALUE='b' "
     "NAME='n'/>",
     "<RESPONSE STATUS=\"0x0000\"/>\n<LOGIN PASSWORD=\"********\"/><X/><USER_SECRET "
     "VALUE='********' NAME='n'/>"},
    {"closing tag of a secret element", "<PASSWORD VALUE='a'></PASSWORD><B VALUE='c'/>",
     "<PASSWORD VALUE='********'></PASSWORD><B VALUE='c'/>"},
    {"secret after an apostrophe between tags", "<MSG>it's done</MSG><L PASSWORD='p'/>",
     "<MSG>it's done</MSG><L PASSWORD='********'/>"},
    {"secret after a less-than sign in text", "<MSG>1 < 2, it's</MSG><L PASSWORD='p'/>",
     "<MSG>1 < 2, it's</MSG><L PASSWORD='********'/>"},
    {"a tag that follows an unclosed one", "<A B=1 <L PASSWORD='p'/>",
     "<A B=1 <L PASSWORD='********'/>"},

    // Look-alikes that must stay as they are.
    {"no secret at all", "<?xml version=\"1.0\"?>\r\n", nullptr},
    {"terminator command", "<END_QUARN/>\n", nullptr},
    {"an attribute look-alike inside a value", "<X NOTE=\"PASSWORD='p'\" A='SECRET=\"s\"'/>",
     nullptr},
    {"the word as a value, not a name", "<X FIELD=\"PASSWORD\" VALUE=\"v\"/>", nullptr},
    {"VALUE of an element without the word", "<SET_USER VALUE=\"v\"/>", nullptr},
    {"the word as a bare attribute", "<X PASSWORD SECRET />", nullptr},
    {"the word between tags", "<MSG>PASSWORD=\"p\"</MSG>", nullptr},
    {"the word in a comment", "<!-- PASSWORD=\"p\" --><X/>", nullptr},
    {"the word in character data", "<X><![CDATA[<Y PASSWORD='p'/>]]></X>", nullptr},
    {"unquoted empty value", "<X PASSWORD= />", nullptr},
    {"equals sign at the end", "<X PASSWORD=", nullptr},
    {"a name that only resembles the word", "<X PASSWD=\"p\" SECRE=\"s\" PASS_WORD='w'/>", nullptr},
    {"empty text", "", nullptr},
};

TEST(Mask, HidesCredentialValues) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    char out[MASKED_BUFFER_SIZE];
    // The fill holds no zero byte, so a result without its terminator would not compare equal.
    memset(out, 'Z', sizeof out);
    const char* shown = mask_secrets(c.text, out, sizeof out);
    // EXPECT_EQ on two char pointers compares addresses, not text; that is how a copy is told from
    // the original. The text itself is compared through std::string.
    if (c.shown == nullptr) {
      // Unchanged byte for byte, and without a copy.
      EXPECT_EQ(shown, c.text);
    } else {
      EXPECT_EQ(shown, out);
      EXPECT_EQ(std::string(shown), std::string(c.shown));
    }
  }
}

// The output's room: a text of empty secrets only grows the most, and a full
// buffer of them still fits in MASKED_BUFFER_SIZE.
TEST(Mask, WorstCaseFitsTheAdvertisedRoom) {
  // "VALUE=''" over and over: every 8 bytes grow by 8.
  std::string text = "<PASSWORD ";
  while (text.size() + 8 + 7 < BUFFER_SIZE) text += "VALUE=''";
  // The loop above left room for these 7 bytes and a terminator. Were BUFFER_SIZE 64, it would
  // stop at 50 bytes, and this makes 57. The unclosed value also grows by 8 for 7 bytes, more than
  // a closed pair does.
  text += "VALUE='";  // the last one runs to the end
  ASSERT_LT(text.size(), static_cast<size_t>(BUFFER_SIZE));
  std::string expected = text;
  size_t pos = 0;
  // The expected text is built independently of the mask. A match at 10 gets its asterisks at 17,
  // just past the opening quote, and the search resumes at 25, behind them; resuming at 10 would
  // find the same place for ever.
  while ((pos = expected.find("VALUE='", pos)) != std::string::npos) {
    expected.insert(pos + 7, "********");
    pos += 7 + 8;
  }
  ASSERT_LE(expected.size() + 1, masked_size(text.size()));
  // Exactly the advertised room, so a masked_size that is too small would cut the copy.
  std::string out(masked_size(text.size()), 'Z');
  EXPECT_EQ(std::string(mask_secrets(text.c_str(), out.data(), out.size())), expected);
}

// Too little room cuts the copy; it never writes past out_size and never
// shows the unmasked text.
TEST(Mask, CutsTheCopyToTheRoomGiven) {
  const char* text = "<L PASSWORD='abcdefghij'/>";
  char out[16];
  memset(out, 'Z', sizeof out);
  // The room given is 12 of the 16 bytes, which keeps out[12] inside the array for the overrun
  // check. "<L PASSWORD" is 11 bytes, and the terminator takes the twelfth.
  const char* shown = mask_secrets(text, out, 12);
  EXPECT_EQ(shown, out);
  EXPECT_EQ(std::string(shown), "<L PASSWORD");
  EXPECT_EQ(out[12], 'Z');
  // With no room at all the result is still a readable empty string, not null and not the original
  // text.
  EXPECT_EQ(std::string(mask_secrets(text, nullptr, 0)), "");
}

}  // namespace
