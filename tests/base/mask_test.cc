// Tests of the hiding of secrets in the traffic records: what each reading of
// a record hides, the names of secrets, the values a run remembers, and the
// room the masked copy needs.
#include "mask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "globals.h"

namespace {

struct MaskCase {
  const char* name;
  const char* text;
  const char* shown;  // null: the text is shown unchanged, without a copy
};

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

    // The names of secrets: the words, in any case, and KEY as a whole part.
    {"each word of a secret's name",
     "<X PASSWD='a' Token='b' SNMP_COMMUNITY='c' credentials='d' PASSPHRASE='e'/>",
     "<X PASSWD='********' Token='********' SNMP_COMMUNITY='********' credentials='********' "
     "PASSPHRASE='********'/>"},
    {"KEY as a whole part", "<X KEY='a' auth_key='b' KEY_DATA='c' ssh-key.pub='d' a.KEY='e'/>",
     "<X KEY='********' auth_key='********' KEY_DATA='********' ssh-key.pub='********' "
     "a.KEY='********'/>"},

    // A command as the scanner cuts it: from its '<' to the "/>" outside its
    // quotes, whatever stands between.
    {"a comment inside a command", "<LOGIN USER_LOGIN=\"admin\" <!-- c --> PASSWORD=\"x\"/>\n",
     "<LOGIN USER_LOGIN=\"admin\" <!-- c --> PASSWORD=\"********\"/>\n"},
    {"a comment with a '>' in it inside a command", "<LOGIN <!-- a > b --> PASSWORD='x'/>",
     "<LOGIN <!-- a > b --> PASSWORD='********'/>"},
    {"character data opened inside a command", "<X><![CDATA[<Y PASSWORD='p'/>]]></X>",
     "<X><![CDATA[<Y PASSWORD='********'/>]]></X>"},
    {"the pair between the tags of one command", "<MSG>PASSWORD=\"p\"</MSG><Z/>",
     "<MSG>PASSWORD=\"********\"</MSG><Z/>"},
    {"a '<' that begins no tag inside a command", "<SET 1 < 2 PASSWORD='p'/>",
     "<SET 1 < 2 PASSWORD='********'/>"},
    {"a quote after '/' opens no string", "<X/\"PASSWORD='p' \"Y\"/>",
     "<X/\"PASSWORD='********' \"Y\"/>"},
    {"a quote after the command's '<' opens no string", "<\"PASSWORD='p' \"\"/>",
     "<\"PASSWORD='********' \"\"/>"},
    {"a bare value that runs into a quote", "<X PASSWORD=ab\"c d\" U=1/>",
     "<X PASSWORD=********\" U=1/>"},

    // The text content of a secret's element, up to its end tag.
    {"element content", "<PASSWORD>x</PASSWORD>", "<PASSWORD>********</PASSWORD>"},
    {"element content, the end tag in another case", "<SET><Token>a b</token><NAME>n</NAME><Z/>",
     "<SET><Token>********</token><NAME>n</NAME><Z/>"},
    {"content with elements inside", "<CREDENTIALS><USER>bob</USER><P>x</P></CREDENTIALS><Z/>",
     "<CREDENTIALS>********</CREDENTIALS><Z/>"},
    {"content in character data", "<SECRET><![CDATA[x]]></SECRET>", "<SECRET>********</SECRET>"},
    {"content with an apostrophe", "<AUTH_KEY>it's</AUTH_KEY><L PASSWORD='p'/>",
     "<AUTH_KEY>********</AUTH_KEY><L PASSWORD='********'/>"},
    {"content without its end tag", "<R STATUS=\"0x0000\"/><PASSWORD>x y",
     "<R STATUS=\"0x0000\"/><PASSWORD>********"},
    {"an element that closes itself has no content", "<PASSWORD/><B>b</B>", nullptr},
    {"empty content", "<PASSWORD></PASSWORD>", nullptr},

    // PEM private key blocks: the BEGIN and END lines stay.
    {"a private key in a value",
     "<LOAD DATA=\"-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabcd\n-----END RSA PRIVATE KEY-----\"/>",
     "<LOAD DATA=\"-----BEGIN RSA PRIVATE KEY-----\n********\n-----END RSA PRIVATE KEY-----\"/>"},
    {"a private key with CR LF lines, between tags",
     "<IMPORT>-----BEGIN PRIVATE KEY-----\r\nMIIE\r\n-----END PRIVATE KEY-----\r\n</IMPORT>",
     "<IMPORT>-----BEGIN PRIVATE KEY-----\r\n********\r\n-----END PRIVATE KEY-----\r\n</IMPORT>"},
    {"a private key on one line",
     "<LOAD D='-----BEGIN EC PRIVATE KEY-----MHc&#10;-----END EC PRIVATE KEY-----'/>",
     "<LOAD D='-----BEGIN EC PRIVATE KEY-----********-----END EC PRIVATE KEY-----'/>"},
    {"an encrypted private key, then another",
     "-----BEGIN ENCRYPTED PRIVATE KEY-----\na\nb\n-----END ENCRYPTED PRIVATE KEY-----\n"
     "-----begin openssh private key-----\nc\n-----end openssh private key-----\n",
     "-----BEGIN ENCRYPTED PRIVATE KEY-----\n********\n-----END ENCRYPTED PRIVATE KEY-----\n"
     "-----begin openssh private key-----\n********\n-----end openssh private key-----\n"},
    {"a private key without its END line", "<LOAD>-----BEGIN PRIVATE KEY-----\nMIIE\nab",
     "<LOAD>-----BEGIN PRIVATE KEY-----\n********"},
    {"a private key block without a body", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----",
     "-----BEGIN PRIVATE KEY-----\n********-----END PRIVATE KEY-----"},

    // Look-alikes that must stay as they are.
    {"no secret at all", "<?xml version=\"1.0\"?>\r\n", nullptr},
    {"terminator command", "<END_QUARN/>\n", nullptr},
    {"an attribute look-alike inside a value", "<X NOTE=\"PASSWORD='p'\" A='SECRET=\"s\"'/>",
     nullptr},
    {"the word as a value, not a name", "<X FIELD=\"PASSWORD\" VALUE=\"v\"/>", nullptr},
    {"VALUE of an element without the word", "<SET_USER VALUE=\"v\"/>", nullptr},
    {"the word as a bare attribute", "<X PASSWORD SECRET />", nullptr},
    {"the word in a comment", "<!-- PASSWORD=\"p\" --><X/>", nullptr},
    {"unquoted empty value", "<X PASSWORD= />", nullptr},
    {"equals sign at the end", "<X PASSWORD=", nullptr},
    {"a name that only resembles a word", "<X SECRE=\"s\" PASS_WORD='w' KEYBOARD='k' MONKEY='m'/>",
     nullptr},
    {"KEY as part of a longer part", "<X KEYS='a' HOTKEY_ID='b' KEY2='c' NS:KEY='d'/>", nullptr},
    {"an element of such a name", "<KEYBOARD>us</KEYBOARD><MONKEY VALUE='v'/>", nullptr},
    {"a certificate and a public key",
     "<X DATA=\"-----BEGIN CERTIFICATE-----\nMIIB\n-----END "
     "CERTIFICATE-----\n-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\"/>",
     nullptr},
    {"empty text", "", nullptr},
};

TEST(Mask, HidesCredentialValues) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.name);
    char out[MASKED_BUFFER_SIZE];
    memset(out, 'Z', sizeof out);
    const char* shown = mask_secrets(c.text, out, sizeof out);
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
  text += "VALUE='";  // the last one runs to the end
  ASSERT_LT(text.size(), static_cast<size_t>(BUFFER_SIZE));
  std::string expected = text;
  size_t pos = 0;
  while ((pos = expected.find("VALUE='", pos)) != std::string::npos) {
    expected.insert(pos + 7, "********");
    pos += 7 + 8;
  }
  ASSERT_LE(expected.size() + 1, masked_size(text.size()));
  std::string out(masked_size(text.size()), 'Z');
  EXPECT_EQ(std::string(mask_secrets(text.c_str(), out.data(), out.size())), expected);
}

// Too little room cuts the copy; it never writes past out_size and never
// shows the unmasked text.
TEST(Mask, CutsTheCopyToTheRoomGiven) {
  const char* text = "<L PASSWORD='abcdefghij'/>";
  char out[16];
  memset(out, 'Z', sizeof out);
  const char* shown = mask_secrets(text, out, 12);
  EXPECT_EQ(shown, out);
  EXPECT_EQ(std::string(shown), "<L PASSWORD");
  EXPECT_EQ(out[12], 'Z');
  EXPECT_EQ(std::string(mask_secrets(text, nullptr, 0)), "");
}

// The run's own masking state (the words of VELTRAX_MASK, the values
// remembered) starts empty and is put back for the next test.
class MaskTest : public testing::Test {
 protected:
  void SetUp() override { reset_run_state(); }
  void TearDown() override { reset_run_state(); }

  // The text shown for text, whole.
  static std::string shown(const std::string& text) {
    std::string out(masked_size(text.size()), 'Z');
    return mask_secrets(text.c_str(), out.data(), out.size());
  }
};

TEST_F(MaskTest, NamesOfSecrets) {
  struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"PASSWORD", true},   {"user_password", true}, {"PASSWD", true},
      {"Passphrase", true}, {"SNMP_SECRET", true},   {"api_token", true},
      {"COMMUNITY", true},  {"CREDENTIALS", true},   {"KEY", true},
      {"auth_key", true},   {"KEY_DATA", true},      {"ssh-key.pub", true},
      {"Key", true},        {"KEYBOARD", false},     {"MONKEY", false},
      {"KEYS", false},      {"NS:KEY", false},       {"PASS", false},
      {"PASS_WORD", false}, {"SECRE", false},        {"USER_LOGIN", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_names_secret(c.name), c.secret);
  }
  // A value of a ${NAME} is a credential's by the same names, and by KEY
  // anywhere in them.
  EXPECT_TRUE(mask_names_credential("MONKEY"));
  EXPECT_TRUE(mask_names_credential("ADMIN_PASSWD"));
  EXPECT_TRUE(mask_names_credential("CREDENTIAL"));
  EXPECT_FALSE(mask_names_credential("USER"));
}

// VELTRAX_MASK adds words, in any case, blanks around them ignored; reading
// it again replaces them.
TEST_F(MaskTest, WordsOfTheSetting) {
  const std::string text = "<SET ADMIN_PIN=\"1234\" otp_code='9' SPINE='s' TAB='t'/>";
  EXPECT_EQ(shown(text), text);
  mask_read_words(" pin,,OTP\t, x y ,");
  EXPECT_TRUE(mask_names_secret("admin_pin"));
  EXPECT_TRUE(mask_names_secret("X Y"));
  EXPECT_FALSE(mask_names_secret("X"));
  EXPECT_EQ(shown(text),
            "<SET ADMIN_PIN=\"********\" otp_code='********' SPINE='********' TAB='t'/>");
  EXPECT_EQ(shown("<PIN>1234</PIN>"), "<PIN>********</PIN>");
  // A word of one letter, even last in the text.
  mask_read_words("t");
  EXPECT_EQ(shown("<X A='a' T='b'/><T>c"), "<X A='a' T='********'/><T>********");
  mask_read_words("");
  EXPECT_EQ(shown(text), text);
  mask_read_words(nullptr);
  EXPECT_EQ(shown(text), text);
}

// A remembered value is hidden wherever it stands, the longest one first; a
// stretch that touches another hidden one reads as one mask with it.
TEST_F(MaskTest, RememberedValuesAnywhere) {
  mask_remember_value("s3cret");
  mask_remember_value("s3cret-2");
  mask_remember_value("");
  EXPECT_EQ(shown("<R MESSAGE=\"s3cret is wrong\"/>"), "<R MESSAGE=\"******** is wrong\"/>");
  EXPECT_EQ(shown("<!-- s3cret-2 -->s3crets3cret<A/>"), "<!-- ******** -->********<A/>");
  EXPECT_EQ(shown("<L PASSWORD='x'/>s3cret"), "<L PASSWORD='********'/>********");
  EXPECT_EQ(shown("s3cre"), "s3cre");
  mask_forget_values();
  EXPECT_EQ(shown("s3cret"), "s3cret");
}

// What a command sent to the board leaves remembered: each secret value the
// masking finds in it, as sent and with its entities read; nothing else.
TEST_F(MaskTest, ValuesOfSentCommands) {
  struct {
    const char* name;
    std::string sent;
    std::string echo;   // a later record
    std::string shown;  // how it is shown
  } cases[] = {
      {"a login", "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-1\"/>\n",
       "<R STATUS=\"0x005f\" MESSAGE=\"bad password pw-1 for admin\"/>",
       "<R STATUS=\"0x005f\" MESSAGE=\"bad password ******** for admin\"/>"},
      {"a value with entities", "<LOGIN PASSWORD='a&amp;b&lt;'/>\n", "a&amp;b&lt; a&b<",
       "******** ********"},
      {"element content", "<SET><TOKEN>t0k</TOKEN><Z/>\n", "got t0k", "got ********"},
      {"behind a comment inside the command", "<L U='u' <!-- c --> PASSWD='pw'/>\n", "[pw]",
       "[********]"},
      {"a private key's body",
       "<LOAD D=\"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\"/>\n", "key MIIE",
       "key ********"},
      {"nothing but secrets", "<X USER='admin' NOTE='pw-1'/>\n", "admin pw-1", "admin pw-1"},
      {"an empty value", "<X PASSWORD=''/>\n", "<R/>", "<R/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    mask_remember_sent(c.sent.data(), c.sent.size());
    EXPECT_EQ(shown(c.echo), c.shown);
  }
}

// Character references, decimal and hexadecimal, are read as a board reads
// them: when a sent secret is remembered, and when a later record is matched
// against what is remembered, the whole of each reference it is read from
// hidden. What is no reference stays as written.
TEST_F(MaskTest, NumericReferences) {
  struct {
    const char* name;
    std::string sent;   // a command sent to the board
    std::string echo;   // a later record
    std::string shown;  // how it is shown
  } cases[] = {
      {"decimal, in an attribute", "<L PASSWORD=\"&#115;3cret&#33;x\"/>\n",
       "<R MESSAGE=\"s3cret!x\"/>", "<R MESSAGE=\"********\"/>"},
      {"hexadecimal, in an attribute", "<L PASSWORD='&#x73;3cret&#X21;x'/>\n",
       "<R MESSAGE='s3cret!x'/>", "<R MESSAGE='********'/>"},
      {"decimal, in element text", "<SET><TOKEN>&#116;0k&#0000033;</TOKEN><Z/>\n", "got t0k!",
       "got ********"},
      {"hexadecimal, in element text", "<SET><SECRET>&#x74;0k</SECRET><Z/>\n", "got t0k",
       "got ********"},
      {"a reply that quotes the value with references", "<L PASSWORD='s3cret!x'/>\n",
       "a &#115;3cret&#x21;x b s3cre&#116;!x c s3cret&#33;x d s&#x33;cret&#33;x e",
       "a ******** b ******** c ******** d ******** e"},
      {"a reply that quotes it in part", "<L PASSWORD='s3cret!x'/>\n", "&#115;3cre &#115;",
       "&#115;3cre &#115;"},
      {"named entities in a reply", "<L PASSWORD='a&amp;b'/>\n", "a&amp;b a&#38;b a&b",
       "******** ******** ********"},
      {"a character of two bytes", "<L PASSWORD='p&#233;&#x20AC;'/>\n", "p\xc3\xa9\xe2\x82\xac!",
       "********!"},
      {"a character of four bytes", "<L PASSWORD='&#x1F511;k'/>\n", "\xf0\x9f\x94\x91k",
       "********"},
      // No character: the text stays as written, and is remembered so.
      {"no ';'", "<L PASSWORD='&#115'/>\n", "s &#115", "s ********"},
      {"no digits", "<L PASSWORD='&#;&#x;'/>\n", "; &#;&#x;", "; ********"},
      {"code point 0", "<L PASSWORD='&#0;'/>\n", "\\0 &#0;", "\\0 ********"},
      {"a surrogate", "<L PASSWORD='&#xD800;'/>\n", "\xed\xa0\x80 &#xD800;",
       "\xed\xa0\x80 ********"},
      {"past the last code point", "<L PASSWORD='&#x110000;&#99999999999999999999;'/>\n",
       "&#x110000;&#99999999999999999999;", "********"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    mask_remember_sent(c.sent.data(), c.sent.size());
    EXPECT_EQ(shown(c.echo), c.shown);
  }
}

// A remembered value that a reply splits across its records shows in none
// of them, not even in part: the start that ends a record, and the rest that
// the next records go on with, are hidden. A start whose rest never comes is
// hidden all the same, since it could not be told when it was shown.
TEST_F(MaskTest, ValueSplitAcrossReplyRecords) {
  struct {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> shown;
  } cases[] = {
      {"two records", {"<R M=\"s3c", "ret!x\"/>"}, {"<R M=\"********", "********\"/>"}},
      {"three records", {"a s3", "cre", "t!x b"}, {"a ********", "********", "******** b"}},
      {"a byte a record",
       {"s", "3", "c", "ret!x"},
       {"********", "********", "********", "********"}},
      {"whole in one record", {"s3cret!x", "ok"}, {"********", "ok"}},
      {"the longer value's start", {"<s3cret!x-", "2>"}, {"<********", "********>"}},
      {"a start whose rest never comes", {"x s3", "zz"}, {"x ********", "zz"}},
      {"a rest without its start", {"abc", "ret!x"}, {"abc", "ret!x"}},
      {"the start of one record is not the end of another",
       {"s3c", "x", "ret!x"},
       {"********", "x", "ret!x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_run_state();
    mask_remember_value("s3cret!x");
    mask_remember_value("s3cret!x-2");
    for (size_t i = 0; i < c.records.size(); i++) {
      const std::string& r = c.records[i];
      reply_edges edges = mask_reply_record(r.data(), r.size());
      std::string out(masked_size(r.size()), 'Z');
      EXPECT_EQ(mask_reply_secrets(r.c_str(), edges, out.data(), out.size()), c.shown[i]);
    }
  }
}

// Remembered values of one byte grow a text the most: still within the room.
TEST_F(MaskTest, RememberedValuesFitTheAdvertisedRoom) {
  mask_remember_value("a");
  std::string text;
  while (text.size() + 2 < BUFFER_SIZE) text += "ab";
  std::string expected;
  for (char c : text) expected += c == 'a' ? std::string("********") : std::string(1, c);
  ASSERT_LE(expected.size() + 1, masked_size(text.size()));
  EXPECT_EQ(shown(text), expected);
}

}  // namespace
