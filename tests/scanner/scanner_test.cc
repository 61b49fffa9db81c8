// The script scanner: script bytes in, the texts handed to the board and the
// errors reported out, through the real driver and a fake board.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "script_stream.h"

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

// The script read through its stream and the read seam: a script whose
// bytes are served a few at a time, then a read that fails.
struct SeamRead {
  std::string bytes;
  size_t at = 0;
  int fail_errno = 0;   // errno of the failing reads; 0: the script ends there
  int failures = 0;     // how many reads fail before the end; -1: all of them
  bool signal = false;  // a signal interrupts the run as the read fails
};
SeamRead seam;

ssize_t seam_read(int, void* buf, size_t n) {
  if (seam.at < seam.bytes.size()) {
    size_t count = std::min({n, seam.bytes.size() - seam.at, size_t{3}});
    memcpy(buf, seam.bytes.data() + seam.at, count);
    seam.at += count;
    return static_cast<ssize_t>(count);
  }
  if (seam.fail_errno == 0 || seam.failures == 0) return 0;
  if (seam.failures > 0) seam.failures--;
  if (seam.signal) interrupt_signal = SIGTERM;
  errno = seam.fail_errno;
  return -1;
}

class ScriptReadTest : public BoardTest {
 protected:
  void TearDown() override {
    script_read = read;
    BoardTest::TearDown();
  }
  // Plays through a stream of a small buffer, so that the script takes many reads.
  Played play_read(const SeamRead& how) {
    seam = how;
    script_read = seam_read;
    // The declaration has been written: the board holds a session.
    session_open = true;
    board.replies = good_replies();
    return play_stream(open_script_stream(open("/dev/null", O_RDONLY | O_CLOEXEC), 4));
  }
};

TEST_F(ScriptReadTest, ReadThatFailsMidway) {
  struct {
    const char* name;
    SeamRead how;
    std::vector<std::string> sent;
    std::vector<int> reports;
  } cases[] = {
      {"between commands", {"<AB/>", 0, EIO, -1}, {"<AB/>\n", T}, {ERR_SCRIPT_UNREADABLE}},
      {"inside a command", {"<AB/><CD", 0, EIO, -1}, {"<AB/>\n", T}, {ERR_SCRIPT_UNREADABLE}},
      {"inside a string", {"<AB/><CD X='1", 0, EIO, -1}, {"<AB/>\n", T}, {ERR_SCRIPT_UNREADABLE}},
      {"inside a comment", {"<AB/><!-- c", 0, EIO, -1}, {"<AB/>\n", T}, {ERR_SCRIPT_UNREADABLE}},
      {"after the terminator",
       {"<END_QUARN/>\n", 0, EIO, -1},
       {"<END_QUARN/>\n", T},
       {ERR_SCRIPT_UNREADABLE}},
      {"at the first read", {"", 0, EIO, -1}, {T}, {ERR_SCRIPT_UNREADABLE, ERR_NO_COMMANDS}},
      {"interrupted by a signal",
       {"<AB/><CD", 0, EINTR, -1, true},
       {"<AB/>\n", T},
       {ERR_INTERRUPTED}},
      {"interrupted without a signal: read again",
       {"<AB/><CD/>", 0, EINTR, 2},
       {"<AB/>\n", "<CD/>\n"},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    Played p = play_read(c.how);
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(p.out, error_lines(c.reports));
    EXPECT_EQ(p.log, error_lines(c.reports));
  }
}

// A pipe whose writer has ended: the end of the script, not a failure.
TEST_F(ScriptReadTest, EndOfAPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string script = "<AB/>\n<END_QUARN/>\n";
  ASSERT_EQ(write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fds[1]);
  board.replies = good_replies();
  Played p = play_stream(open_script_stream(fds[0], 4));
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n", "<END_QUARN/>\n"}));
  EXPECT_EQ(p.log, "No errors detected\n");
}

}  // namespace
