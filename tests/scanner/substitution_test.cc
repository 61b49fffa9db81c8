// Values put into each command as the scanner completes it: the bytes the
// board receives, the records on the console and in the log, and the errors
// of a place that cannot be filled, through the real driver and a fake board.
#include "substitution.h"

#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

struct SubstitutionCase {
  const char* name;
  std::string script;
  std::vector<std::string> sent;   // the bytes of each text the board receives
  std::vector<std::string> shown;  // the text of each one's Sending record
  std::vector<int> reports;        // error codes reported, in order
  script_position at;              // where the first error was found; {0, 0}: none
  bool clean_end;                  // "No errors detected" closes the log
};

const std::string T = kTerminator;
const std::string kReply = status_reply("0000");
const script_position none = {0, 0};

// A command of len characters from '<' to '>' as written, holding one ${PW}
// (five characters, six once PW is put in).
std::string command_with_pw(size_t len) {
  return "<A V=\"${PW}" + std::string(len - 14, 'x') + "\"/>";
}

const SubstitutionCase kCases[] = {
    // Placements: the board gets the value, the record the place, masked as
    // every record is
    {"password in quotation marks",
     "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"${PW}\"/>",
     {"<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"s3cret\"/>\n"},
     {"<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********\"/>\n"},
     {},
     none,
     false},
    {"password in apostrophes",
     "<LOGIN PASSWORD='${PW}'/>",
     {"<LOGIN PASSWORD='s3cret'/>\n"},
     {"<LOGIN PASSWORD='********'/>\n"},
     {},
     none,
     false},
    {"password unquoted",
     "<LOGIN PASSWORD=${PW}/>",
     {"<LOGIN PASSWORD=s3cret/>\n"},
     {"<LOGIN PASSWORD=********/>\n"},
     {},
     none,
     false},
    {"a value of another name shows its place",
     "<A USER_LOGIN=\"${USER}\"/>",
     {"<A USER_LOGIN=\"admin\"/>\n"},
     {"<A USER_LOGIN=\"${USER}\"/>\n"},
     {},
     none,
     false},
    {"several places over several lines",
     "<LOGIN\r\n U='${USER}'\r\n P=\"${PW}${PW}\"/>",
     {"<LOGIN\r\n U='admin'\r\n P=\"s3crets3cret\"/>\n"},
     {"<LOGIN\r\n U='${USER}'\r\n P=\"${PW}${PW}\"/>\n"},
     {},
     none,
     false},
    {"every special character escaped",
     "<A V=\"${SPECIAL}\"/>",
     {"<A V=\"&amp;&lt;&gt;&quot;&apos;\"/>\n"},
     {"<A V=\"${SPECIAL}\"/>\n"},
     {},
     none,
     false},
    {"a value cannot end its command",
     "<A V=\"${CLOSE}\"/><BC/>",
     {"<A V=\"&quot;/&gt;&lt;BC/&gt;\"/>\n", "<BC/>\n"},
     {"<A V=\"${CLOSE}\"/>\n", "<BC/>\n"},
     {},
     none,
     false},
    {"$${ is a literal ${",
     "<A V='$${PW}' W=$$${USER}/>",
     {"<A V='${PW}' W=$${USER}/>\n"},
     {"<A V='$${PW}' W=$$${USER}/>\n"},
     {},
     none,
     false},
    {"a command without places",
     "<A V='$ {PW}'/>",
     {"<A V='$ {PW}'/>\n"},
     {"<A V='$ {PW}'/>\n"},
     {},
     none,
     false},
    // The terminator command is looked for as written
    {"END_QUARN in a value ends nothing",
     "<A V=\"${E}\"/>x",
     {"<A V=\"END_QUARN\"/>\n", T},
     {"<A V=\"${E}\"/>\n", T},
     {ERR_UNKNOWN_SYMBOL},
     {1, 14},
     false},
    {"END_QUARN as written ends the script",
     "<END_QUARN V=\"${PW}\"/>\n<!-- -->\n",
     {"<END_QUARN V=\"s3cret\"/>\n"},
     {"<END_QUARN V=\"${PW}\"/>\n"},
     {},
     none,
     true},
    // Places that cannot be filled: that command is not sent
    {"undefined name as the first command",
     "<A V=\"${NOPE}\"/>",
     {T},
     {T},
     {ERR_UNDEFINED_VALUE, ERR_NO_COMMANDS},
     {1, 7},
     false},
    {"undefined name after a command",
     "<BC/>\n<A V=\"${NOPE}\"/>\n<C/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNDEFINED_VALUE},
     {2, 7},
     false},
    {"an undefined name on a later line of its command",
     "<BC/>\n  <LOGIN\r\n\tU='${NOPE}'/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNDEFINED_VALUE},
     {3, 5},
     false},
    {"names are case-sensitive",
     "<BC/><A V=\"${pw}\"/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNDEFINED_VALUE},
     {1, 12},
     false},
    {"bad name",
     "<A V=\"${1X}\"/>",
     {T},
     {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 7},
     false},
    {"empty name",
     "<BC/><A V=\"${}\"/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNKNOWN_SYMBOL},
     {1, 12},
     false},
    {"unclosed place",
     "<BC/><A V=\"${PW\"/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNKNOWN_SYMBOL},
     {1, 12},
     false},
    // Inside a tag outside quotes a value must be a plain token: one that
    // could add an attribute or end the tag is error 5 at its '$'
    {"a token outside quotes, as a name and as a value",
     "<${TOKEN} A=${TOKEN}/>",
     {"<a-b.c:d_9 A=a-b.c:d_9/>\n"},
     {"<${TOKEN} A=${TOKEN}/>\n"},
     {},
     none,
     false},
    {"a blank outside quotes adds an attribute",
     "<BC/><SET A=${BLANK}/>",
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_UNKNOWN_SYMBOL},
     {1, 13},
     false},
    {"a value outside quotes that would end the tag",
     "<SET A=\"x\" B=${CLOSE}/>",
     {T},
     {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 14},
     false},
    {"an empty value outside quotes",
     "<SET A=${EMPTY} B='x'/>",
     {T},
     {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 8},
     false},
    {"a blank in a quoted value and in element text",
     "<SET A=\"it's ${BLANK}\">${BLANK} ${CLOSE}<BC/>",
     {"<SET A=\"it's a b V=1\">a b V=1 &quot;/&gt;&lt;BC/&gt;<BC/>\n"},
     {"<SET A=\"it's ${BLANK}\">${BLANK} ${CLOSE}<BC/>\n"},
     {},
     none,
     false},
    // The limit, as written and after substitution
    {"2046 characters once substituted",
     command_with_pw(2045),
     {"<A V=\"s3cret" + std::string(2031, 'x') + "\"/>\n"},
     {command_with_pw(2045) + "\n"},
     {},
     none,
     false},
    {"2047 characters once substituted",
     "<BC/>" + command_with_pw(2046),
     {"<BC/>\n", T},
     {"<BC/>\n", T},
     {ERR_BUFFER_OVERFLOW},
     {1, 2051},
     false},
    {"escaping passes the limit",
     "<A V=\"${SPECIAL}" + std::string(2046 - 19, 'x') + "\"/>",
     {T},
     {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS},
     {1, 2032},
     false},
    {"2047 characters as written, fewer once substituted",
     "<A V=\"${EMPTY}" + std::string(2047 - 17, 'x') + "\"/>",
     {T},
     {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS},
     {1, 2047},
     false},
};

class SubstitutionTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    values_enabled = true;
    run_values.values = {{"PW", "s3cret"},       {"USER", "admin"},     {"SPECIAL", "&<>\"'"},
                         {"CLOSE", "\"/><BC/>"}, {"E", "END_QUARN"},    {"EMPTY", ""},
                         {"BLANK", "a b V=1"},   {"TOKEN", "a-b.c:d_9"}};
    verbose = 1;
  }
};

TEST_F(SubstitutionTest, Scripts) {
  for (const SubstitutionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Played p = play_afresh(c.script);
    EXPECT_EQ(p.sent, c.sent);
    // Every text but the terminator written after an error has its reply.
    std::string records;
    for (size_t i = 0; i < c.shown.size(); i++) {
      records += sending_as(c.sent[i], c.shown[i]);
      if (c.reports.empty() || i + 1 < c.shown.size()) records += receiving(kReply);
    }
    std::string lines = error_lines_at(c.reports, c.at);
    EXPECT_EQ(p.out, records + lines);
    EXPECT_EQ(p.log, records + lines + (c.clean_end ? "No errors detected\n" : ""));
  }
}

// Without the setting, places are plain text: the script goes as written.
TEST_F(SubstitutionTest, OffSendsAsWritten) {
  values_enabled = false;
  board.replies = good_replies();
  Played p = play("<A V=\"${PW}\" W='$${PW}' X='${1X}' Y=\"${NOPE}\"/>");
  EXPECT_EQ(p.sent,
            std::vector<std::string>{"<A V=\"${PW}\" W='$${PW}' X='${1X}' Y=\"${NOPE}\"/>\n"});
  EXPECT_EQ(p.log, sending(p.sent[0]) + receiving(kReply));
}

// A reply that echoes a value of a credential's name shows the mask in its
// place, whether the board echoes the value or its escaped form, and whether
// this run sent it or not; values of other names stay as they are.
TEST_F(SubstitutionTest, EchoedCredentialIsMasked) {
  run_values.values["ADMIN_PASSWORD"] = "s3cret";
  run_values.values["ADMIN_TOKEN"] = "t<k>n";
  run_values.values["COMMUNITY"] = "public-ro";
  remember_credentials();
  const std::string echo =
      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"admin s3cret! t<k>n t&lt;k&gt;n public-ro\"/>";
  board.replies = {echo, status_reply("0001")};
  Played p = play("<LOGIN U='${USER}' P='${ADMIN_PASSWORD}' T=\"${ADMIN_TOKEN}\"/>\n<BC/>");
  const std::string shown_echo =
      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"admin ********! ******** ******** ********\"/>";
  const std::string sent = "<LOGIN U='admin' P='s3cret' T=\"t&lt;k&gt;n\"/>\n";
  std::string records =
      sending_as(sent, "<LOGIN U='${USER}' P='${ADMIN_PASSWORD}' T=\"${ADMIN_TOKEN}\"/>\n") +
      receiving_as(echo, shown_echo) + sending("<BC/>\n") + receiving(status_reply("0001"));
  EXPECT_EQ(p.sent, (std::vector<std::string>{sent, "<BC/>\n", T}));
  std::string report = error_line(ERR_BOARD_ERROR) + command_line(2, "<BC/>");
  EXPECT_EQ(p.out, records + sending(T) + report);
  // The board error's reply is logged once more, whatever verbose says.
  EXPECT_EQ(p.log, records + receiving(status_reply("0001")) + sending(T) + report);
}

// The report of a refused command shows it as written, its places and never
// its values, masked as the records are.
TEST_F(SubstitutionTest, RefusedCommandShowsItsPlaces) {
  verbose = 0;
  board.replies = {status_reply("005f")};
  Played p = play("<LOGIN USER_LOGIN=\"${USER}\" PASSWORD=\"${PW}\"/>");
  std::string report = error_line(ERR_BOARD_ERROR) +
                       command_line(1, "<LOGIN USER_LOGIN=\"${USER}\" PASSWORD=\"********\"/>");
  EXPECT_EQ(p.out, sending(T) + report);
  EXPECT_EQ(p.log, receiving(status_reply("005f")) + sending(T) + report);
  EXPECT_EQ(p.sent[0], "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"s3cret\"/>\n");
}

}  // namespace
