// The script scanner: script bytes in, the texts handed to the board and the
// errors reported out, through the real driver and a fake board.
#include <string>
#include <vector>

#include "board_fixture.h"

namespace {

struct ScanCase {
  const char* name;
  std::string script;
  std::vector<std::string> sent;  // texts written to the board
  std::vector<int> reports;       // error codes reported, in order
  bool clean_end;                 // "No errors detected" closes the log
};

const std::string T = kTerminator;
std::string cmd_of(size_t len) {  // a command of len characters from '<' to '>'
  return "<A" + std::string(len - 4, 'B') + "/>";
}

const ScanCase kCases[] = {
    // Between commands
    {"empty script ends at once", "", {}, {}, false},
    {"command at end of file", "<AB/>", {"<AB/>\n"}, {}, false},
    {"comment at end of file", "<!-- c -->", {}, {}, false},
    {"whitespace after last command", "<AB/>\n", {"<AB/>\n", T}, {ERR_EOF}, false},
    {"whitespace alone", " \t\r\n\v\f", {T}, {ERR_EOF, ERR_NO_COMMANDS}, false},
    {"CR LF between commands", "<AB/>\r\n<CD/>", {"<AB/>\n", "<CD/>\n"}, {}, false},
    {"unknown symbol", "x<AB/>", {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, false},
    {"high byte between commands", "<AB/>\x80", {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, false},
    {"NUL between commands", std::string("<AB/>\0", 6), {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, false},
    // Comments
    {"comment closed by -->", "<!-- a --><AB/>", {"<AB/>\n"}, {}, false},
    {"comment closed by ->", "<!-- a -><AB/>", {"<AB/>\n"}, {}, false},
    {"comment closed by --->", "<!-- a ---><AB/>", {"<AB/>\n"}, {}, false},
    {"<!--> does not close", "<!-->x--><AB/>", {"<AB/>\n"}, {}, false},
    {"> after other byte skipped", "<!-- a > -x> -- ><AB/> --><CD/>", {"<CD/>\n"}, {}, false},
    {"comment of any length", "<!--" + std::string(100000, 'c') + "--><AB/>", {"<AB/>\n"}, {}, false},
    {"malformed <!x", "<!x", {T}, {ERR_MALFORMED_COMMENT, ERR_NO_COMMANDS}, false},
    {"malformed <!-x", "<AB/><!-x", {"<AB/>\n", T}, {ERR_MALFORMED_COMMENT}, false},
    {"end after <", "<AB/><", {"<AB/>\n", T}, {ERR_EOF}, false},
    {"end after <!", "<AB/><!", {"<AB/>\n", T}, {ERR_EOF}, false},
    {"end after <!-", "<AB/><!-", {"<AB/>\n", T}, {ERR_EOF}, false},
    {"end inside comment", "<AB/><!-- a -", {"<AB/>\n", T}, {ERR_EOF_IN_COMMENT}, false},
    // Commands
    {"multi-line command", "<CMD\r\n  X='1'\r\n/>", {"<CMD\r\n  X='1'\r\n/>\n"}, {}, false},
    {"one character is blank", "<A/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, false},
    {"space only is blank", "< />", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, false},
    {"bytes after < and / are blank", "<A/B/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, false},
    {"quoted text is blank", "<A 'xy' \"z\"/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, false},
    {"blank after good ones", "<AB/><CD/><E/>", {"<AB/>\n", "<CD/>\n", T}, {ERR_BLANK_COMMAND}, false},
    {"quoted /> in quotation marks", "<A B=\"/>\" C/>", {"<A B=\"/>\" C/>\n"}, {}, false},
    {"quoted /> in apostrophes", "<A B='/>' C/>", {"<A B='/>' C/>\n"}, {}, false},
    {"other quote inside a string", "<A B='\"/>' C=\"'\"/>", {"<A B='\"/>' C=\"'\"/>\n"}, {}, false},
    {"quote after < opens nothing", "<\"AB/>", {"<\"AB/>\n"}, {}, false},
    {"//> does not end", "<AB //> C/>", {"<AB //> C/>\n"}, {}, false},
    {"</> does not end", "</> X/>", {"</> X/>\n"}, {}, false},
    {"> without / is text", "<X>a</X>\n<Y/>", {"<X>a</X>\n<Y/>\n"}, {}, false},
    {"<!-- inside a command", "<AB <!-- c --> />", {"<AB <!-- c --> />\n"}, {}, false},
    {"high bytes are counted", "<A\x80\xff/>", {"<A\x80\xff/>\n"}, {}, false},
    {"end inside command", "<AB", {T}, {ERR_EOF_IN_COMMAND, ERR_NO_COMMANDS}, false},
    {"end after / in command", "<AB/", {T}, {ERR_EOF, ERR_NO_COMMANDS}, false},
    {"end inside apostrophes", "<AB 'x/>", {T}, {ERR_EOF_IN_STRING, ERR_NO_COMMANDS}, false},
    {"end inside quotation marks", "<AB \"x/>", {T}, {ERR_EOF_IN_STRING, ERR_NO_COMMANDS}, false},
    // NUL inside a command never cuts the text that is sent
    {"NUL in command", std::string("<AB\0CD/>", 8), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, false},
    {"NUL in string", std::string("<AB '\0'/>", 9), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, false},
    {"NUL after <", std::string("<AB/><\0B/>", 10), {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, false},
    {"NUL after /", std::string("<AB/\0/>", 7), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, false},
    // The bound
    {"command of 2046 characters", cmd_of(2046), {cmd_of(2046) + "\n"}, {}, false},
    {"command of 2047 characters", cmd_of(2047), {T}, {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, false},
    {"full buffer at end of input", cmd_of(2048).substr(0, 2046), {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, false},
    {"string past the bound", "<AB '" + std::string(3000, 'x') + "'/>", {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, false},
    // After the terminator command
    {"terminator then end", "<END_QUARN/>", {"<END_QUARN/>\n"}, {}, true},
    {"terminator, whitespace, comment", "<END_QUARN/>\r\n<!-- c -->\n", {"<END_QUARN/>\n"}, {}, true},
    {"command after terminator", "<END_QUARN/>\n<AB/>\n", {"<END_QUARN/>\n", "<AB/>\n"}, {}, true},
    {"text after terminator", "<END_QUARN/>\nx", {"<END_QUARN/>\n", T}, {ERR_TEXT_PAST_END}, false},
    {"text after comment after terminator", "<END_QUARN/><!-- c -->x", {"<END_QUARN/>\n", T},
     {ERR_TEXT_PAST_END}, false},
    {"NUL after terminator", std::string("<END_QUARN/>\0", 13), {"<END_QUARN/>\n", T},
     {ERR_TEXT_PAST_END}, false},
    {"END_QUARN in a quoted value", "<A V=\"END_QUARN\"/>x", {"<A V=\"END_QUARN\"/>\n", T},
     {ERR_TEXT_PAST_END}, false},
    {"end_quarn in lower case", "<A V=\"end_quarn\"/>x", {"<A V=\"end_quarn\"/>\n", T},
     {ERR_UNKNOWN_SYMBOL}, false},
};

class ScannerTest : public BoardTest {};

TEST_F(ScannerTest, Scripts) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    board.replies = good_replies();
    Played p = play(c.script);
    EXPECT_EQ(p.sent, c.sent);
    std::string lines = error_lines(c.reports);
    EXPECT_EQ(p.out, lines);
    EXPECT_EQ(p.log, lines + (c.clean_end ? "No errors detected\n" : ""));
    EXPECT_EQ(num_commands, static_cast<int>(c.sent.size()) - (c.reports.empty() ? 0 : 1));
  }
}

// The run counts every completed command, and command_flag starts afresh.
TEST_F(ScannerTest, CountsCommandsAndClearsTheCount) {
  board.replies = good_replies();
  play("<AB/>\n<CD 'x'/>\n<EF/>");
  EXPECT_EQ(num_commands, 3);
  EXPECT_EQ(command_flag, 0);
}

// A text after a terminator command sent in the middle of a script is held
// to the end-of-script rules for the rest of the run.
TEST_F(ScannerTest, CommentAfterTerminatorReturnsToEndState) {
  board.replies = good_replies();
  Played p = play("<END_QUARN/><AB/><!-- c -->");
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<END_QUARN/>\n", "<AB/>\n"}));
  EXPECT_EQ(flags, FLAG_TERMINATOR_SENT | FLAG_AFTER_TERMINATOR);
  EXPECT_EQ(p.log, "No errors detected\n");
}

}  // namespace
