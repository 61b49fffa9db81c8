// The script scanner: script bytes in, the texts handed to the board and the
// errors reported out with the place where each was found, through the real
// driver and a fake board.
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

// Plays scripts through the driver and compares the texts sent, the console, the log and the
// command count with what each script should give. The large table feeds whole scripts; a second
// group swaps the read function for one that serves a few bytes at a time and then fails, or reads
// from a real pipe; the last test asks for places inside a finished command. The runs share global
// state, such as num_commands, flags, interrupt_signal and script_read, so each play needs a fresh
// start and a replaced read function has to be put back.
struct ScanCase {
  const char* name;
  std::string script;
  // Each completed command goes out as written, with one line feed added. A row with an error ends
  // in T, sent once the error has stopped the script.
  std::vector<std::string> sent;  // texts written to the board
  // ERR_NO_COMMANDS follows the first error when no command had been sent by then; after even one
  // good command it is absent.
  std::vector<int> reports;       // error codes reported, in order
  // Lines and columns count from 1, and columns count bytes, so a tab or a high byte is one. In a
  // CR LF the CR has a column and the line feed shares it. An end of input is placed just past the
  // last byte: a script of <AB/> and a line feed ends at {2, 1}. A blank command is placed at its
  // closing '>', as {1, 4} for <A/>.
  script_position at;             // where the first error was found; {0, 0}: none
  // True only where the script sent a terminator command and met no error. A script that merely
  // runs out after a good command logs nothing.
  bool clean_end;                 // "No errors detected" closes the log
};

// Defined above kCases, whose rows copy it: objects of one source file are initialised in the
// order they are defined.
const std::string T = kTerminator;
// The four characters taken off are "<A" and "/>", so len must be at least 4 or the subtraction
// wraps round. The bound is 2046 characters: that command passes, and one more fails at column
// 2047. A full buffer wins over the end of input: 2046 characters with no closing "/>" report the
// overflow at column 2047, though no byte stands there.
std::string cmd_of(size_t len) {  // a command of len characters from '<' to '>'
  return "<A" + std::string(len - 4, 'B') + "/>";
}
// Real places start at {1, 1}, so this cannot be mistaken for one.
const script_position none = {0, 0};

// One case a row.
// clang-format off
const ScanCase kCases[] = {
    // Between commands
    {"empty script ends at once", "", {}, {}, none, false},
    {"command at end of file", "<AB/>", {"<AB/>\n"}, {}, none, false},
    {"comment at end of file", "<!-- c -->", {}, {}, none, false},
    {"whitespace after last command", "<AB/>\n", {"<AB/>\n", T}, {ERR_EOF}, {2, 1}, false},
    {"whitespace alone", " \t\r\n\v\f", {T}, {ERR_EOF, ERR_NO_COMMANDS}, {2, 3}, false},
    {"CR LF between commands", "<AB/>\r\n<CD/>", {"<AB/>\n", "<CD/>\n"}, {}, none, false},
    {"unknown symbol", "x<AB/>", {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {1, 1}, false},
    {"high byte between commands", "<AB/>\x80", {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, {1, 6},
     false},
    {"NUL between commands", std::string("<AB/>\0", 6), {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL},
     {1, 6}, false},
    {"a tab is one column", "\t\tx", {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {1, 3}, false},
    {"lines of commands and blank lines", "<AB/>\n\n  <CD/>\n\t<E/>", {"<AB/>\n", "<CD/>\n", T},
     {ERR_BLANK_COMMAND}, {4, 5}, false},
    {"CR LF lines", "<AB/>\r\n<CD/>\r\n x", {"<AB/>\n", "<CD/>\n", T}, {ERR_UNKNOWN_SYMBOL},
     {3, 2}, false},
    {"end after CR LF", "<AB/>\r\n", {"<AB/>\n", T}, {ERR_EOF}, {2, 1}, false},
    {"a CR before no line feed is a column", "<AB/>\r\rx", {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL},
     {1, 8}, false},
    {"end after a CR alone", "<AB/>\n\r", {"<AB/>\n", T}, {ERR_EOF}, {2, 2}, false},
    // Comments
    {"comment closed by -->", "<!-- a --><AB/>", {"<AB/>\n"}, {}, none, false},
    {"comment closed by ->", "<!-- a -><AB/>", {"<AB/>\n"}, {}, none, false},
    {"comment closed by --->", "<!-- a ---><AB/>", {"<AB/>\n"}, {}, none, false},
    {"<!--> does not close", "<!-->x--><AB/>", {"<AB/>\n"}, {}, none, false},
    {"> after other byte skipped", "<!-- a > -x> -- ><AB/> --><CD/>", {"<CD/>\n"}, {}, none,
     false},
    {"comment of any length", "<!--" + std::string(100000, 'c') + "--><AB/>", {"<AB/>\n"}, {},
     none, false},
    {"malformed <!x", "<!x", {T}, {ERR_MALFORMED_COMMENT, ERR_NO_COMMANDS}, {1, 3}, false},
    {"malformed <!-x", "<AB/><!-x", {"<AB/>\n", T}, {ERR_MALFORMED_COMMENT}, {1, 9}, false},
    {"malformed at a CR LF", "<AB/>\n<!\r\n", {"<AB/>\n", T}, {ERR_MALFORMED_COMMENT}, {2, 3},
     false},
    {"end after <", "<AB/><", {"<AB/>\n", T}, {ERR_EOF}, {1, 7}, false},
    {"end after <!", "<AB/><!", {"<AB/>\n", T}, {ERR_EOF}, {1, 8}, false},
    {"end after <!-", "<AB/><!-", {"<AB/>\n", T}, {ERR_EOF}, {1, 9}, false},
    {"end inside comment", "<AB/><!-- a -", {"<AB/>\n", T}, {ERR_EOF_IN_COMMENT}, {1, 14}, false},
    {"end inside a comment of lines", "<!-- a\r\n- b --\n", {T},
     {ERR_EOF_IN_COMMENT, ERR_NO_COMMANDS}, {3, 1}, false},
    {"lines of a comment count", "<!-- a\n-b\n--\n-->\n  x", {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {5, 3}, false},
    {"a comment longer than a block of the reader", "<!--\n" + std::string(70000, 'c') +
     "\n-->\n\n  x", {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {5, 3}, false},
    {"a line longer than a block of the reader", "<!--" + std::string(70000, 'c') + "-->x", {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {1, 70008}, false},
    {"a block of the reader ending inside a command", std::string(65530, '\n') +
     "<AB\n\n X='1\n2'/>x", {"<AB\n\n X='1\n2'/>\n", T}, {ERR_UNKNOWN_SYMBOL}, {65534, 5},
     false},
    {"a block of the reader ending inside a string", std::string(65526, '\n') +
     "<AB\n\n X='1\n2'/>x", {"<AB\n\n X='1\n2'/>\n", T}, {ERR_UNKNOWN_SYMBOL}, {65530, 5},
     false},
    // Commands
    {"multi-line command", "<CMD\r\n  X='1'\r\n/>", {"<CMD\r\n  X='1'\r\n/>\n"}, {}, none,
     false},
    {"end inside a multi-line command", "<CMD\r\n  X='1'\r\n  Y", {T},
     {ERR_EOF_IN_COMMAND, ERR_NO_COMMANDS}, {3, 4}, false},
    {"NUL on a later line of a command", std::string("<AB/>\n<CMD\n\tX='1'\n \0/>", 21),
     {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, {4, 2}, false},
    {"error after a multi-line command", "<CMD\n X='1'\n/>\nx", {"<CMD\n X='1'\n/>\n", T},
     {ERR_UNKNOWN_SYMBOL}, {4, 1}, false},
    {"one character is blank", "<A/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, {1, 4}, false},
    {"space only is blank", "< />", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, {1, 4}, false},
    {"bytes after < and / are blank", "<A/B/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS}, {1, 6},
     false},
    {"quoted text is blank", "<A 'xy' \"z\"/>", {T}, {ERR_BLANK_COMMAND, ERR_NO_COMMANDS},
     {1, 13}, false},
    {"blank after good ones", "<AB/><CD/><E/>", {"<AB/>\n", "<CD/>\n", T}, {ERR_BLANK_COMMAND},
     {1, 14}, false},
    {"quoted /> in quotation marks", "<A B=\"/>\" C/>", {"<A B=\"/>\" C/>\n"}, {}, none, false},
    {"quoted /> in apostrophes", "<A B='/>' C/>", {"<A B='/>' C/>\n"}, {}, none, false},
    {"other quote inside a string", "<A B='\"/>' C=\"'\"/>", {"<A B='\"/>' C=\"'\"/>\n"}, {},
     none, false},
    {"quote after < opens nothing", "<\"AB/>", {"<\"AB/>\n"}, {}, none, false},
    {"//> does not end", "<AB //> C/>", {"<AB //> C/>\n"}, {}, none, false},
    {"</> does not end", "</> X/>", {"</> X/>\n"}, {}, none, false},
    {"> without / is text", "<X>a</X>\n<Y/>", {"<X>a</X>\n<Y/>\n"}, {}, none, false},
    {"<!-- inside a command", "<AB <!-- c --> />", {"<AB <!-- c --> />\n"}, {}, none, false},
    {"high bytes are counted", "<A\x80\xff/>", {"<A\x80\xff/>\n"}, {}, none, false},
    {"line feeds after < and /", "<\nA/\nB/>\nx", {"<\nA/\nB/>\n", T}, {ERR_UNKNOWN_SYMBOL},
     {4, 1}, false},
    {"end inside command", "<AB", {T}, {ERR_EOF_IN_COMMAND, ERR_NO_COMMANDS}, {1, 4}, false},
    {"end after / in command", "<AB/", {T}, {ERR_EOF, ERR_NO_COMMANDS}, {1, 5}, false},
    {"end inside apostrophes", "<AB 'x/>", {T}, {ERR_EOF_IN_STRING, ERR_NO_COMMANDS}, {1, 9},
     false},
    {"end inside quotation marks", "<AB \"x/>", {T}, {ERR_EOF_IN_STRING, ERR_NO_COMMANDS},
     {1, 9}, false},
    {"end inside a string of lines", "<A B='x\r\ny\nz", {T}, {ERR_EOF_IN_STRING, ERR_NO_COMMANDS},
     {3, 2}, false},
    {"error after a string of lines", "<A B='1\r\n2'\r\n/>\r\nx", {"<A B='1\r\n2'\r\n/>\n", T},
     {ERR_UNKNOWN_SYMBOL}, {4, 1}, false},
    // NUL inside a command never cuts the text that is sent
    {"NUL in command", std::string("<AB\0CD/>", 8), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 4}, false},
    {"NUL in string", std::string("<AB '\0'/>", 9), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 6}, false},
    {"NUL in a string of lines", std::string("<A B='\n\0'/>", 11), {T},
     {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS}, {2, 1}, false},
    {"NUL after <", std::string("<AB/><\0B/>", 10), {"<AB/>\n", T}, {ERR_UNKNOWN_SYMBOL}, {1, 7},
     false},
    {"NUL after /", std::string("<AB/\0/>", 7), {T}, {ERR_UNKNOWN_SYMBOL, ERR_NO_COMMANDS},
     {1, 5}, false},
    // The bound
    {"command of 2046 characters", cmd_of(2046), {cmd_of(2046) + "\n"}, {}, none, false},
    {"command of 2047 characters", cmd_of(2047), {T}, {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS},
     {1, 2047}, false},
    {"full buffer at end of input", cmd_of(2048).substr(0, 2046), {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, {1, 2047}, false},
    {"string past the bound", "<AB '" + std::string(3000, 'x') + "'/>", {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, {1, 2047}, false},
    {"line feed past the bound", "<A" + std::string(2044, 'B') + "\n/>", {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, {1, 2047}, false},
    {"line feed of a CR LF past the bound", "<A" + std::string(2043, 'B') + "\r\n/>", {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, {1, 2046}, false},
    {"the bound on a later line", "<A\n" + std::string(2043, 'B') + "/>", {T},
     {ERR_BUFFER_OVERFLOW, ERR_NO_COMMANDS}, {2, 2044}, false},
    // After the terminator command
    {"terminator then end", "<END_QUARN/>", {"<END_QUARN/>\n"}, {}, none, true},
    {"terminator, whitespace, comment", "<END_QUARN/>\r\n<!-- c -->\n", {"<END_QUARN/>\n"}, {},
     none, true},
    {"command after terminator", "<END_QUARN/>\n<AB/>\n", {"<END_QUARN/>\n", "<AB/>\n"}, {}, none,
     true},
    {"text after terminator", "<END_QUARN/>\nx", {"<END_QUARN/>\n", T}, {ERR_TEXT_PAST_END},
     {2, 1}, false},
    {"text lines after terminator", "<END_QUARN/>\r\n\r\n\t x", {"<END_QUARN/>\n", T},
     {ERR_TEXT_PAST_END}, {3, 3}, false},
    {"text after comment after terminator", "<END_QUARN/><!-- c -->x", {"<END_QUARN/>\n", T},
     {ERR_TEXT_PAST_END}, {1, 23}, false},
    {"text after a command after terminator", "<END_QUARN/>\n<AB/>\n x",
     {"<END_QUARN/>\n", "<AB/>\n", T}, {ERR_TEXT_PAST_END}, {3, 2}, false},
    {"end inside a comment after terminator", "<END_QUARN/>\n<!--", {"<END_QUARN/>\n", T},
     {ERR_EOF_IN_COMMENT}, {2, 5}, false},
    {"NUL after terminator", std::string("<END_QUARN/>\0", 13), {"<END_QUARN/>\n", T},
     {ERR_TEXT_PAST_END}, {1, 13}, false},
    {"END_QUARN in a quoted value", "<A V=\"END_QUARN\"/>x", {"<A V=\"END_QUARN\"/>\n", T},
     {ERR_TEXT_PAST_END}, {1, 19}, false},
    {"end_quarn in lower case", "<A V=\"end_quarn\"/>x", {"<A V=\"end_quarn\"/>\n", T},
     {ERR_UNKNOWN_SYMBOL}, {1, 19}, false},
};
// clang-format on

class ScannerTest : public BoardTest {};

// The trace names the row in a failure, and EXPECT rather than ASSERT lets the remaining rows run
// after one.
TEST_F(ScannerTest, Scripts) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Played p = play_afresh(c.script);
    EXPECT_EQ(p.sent, c.sent);
    // One expected text serves both outputs, since errors reach the console and the log alike.
    // Only the log may have the closing line as well.
    std::string lines = error_lines_at(c.reports, c.at);
    EXPECT_EQ(p.out, lines);
    EXPECT_EQ(p.log, lines + (c.clean_end ? "No errors detected\n" : ""));
    // The T sent after an error is not counted: two good commands and then a blank one make three
    // texts but a count of 2.
    EXPECT_EQ(num_commands, static_cast<int>(c.sent.size()) - (c.reports.empty() ? 0 : 1));
  }
}

// The run counts every completed command, and command_flag starts afresh.
TEST_F(ScannerTest, CountsCommandsAndClearsTheCount) {
  board.replies = good_replies();
  play("<AB/>\n<CD 'x'/>\n<EF/>");
  // Both are read after the run: the count is still there to be read, while the flag is back at 0.
  EXPECT_EQ(num_commands, 3);
  EXPECT_EQ(command_flag, 0);
}

// A text after a terminator command sent in the middle of a script is held
// to the end-of-script rules for the rest of the run.
TEST_F(ScannerTest, CommentAfterTerminatorReturnsToEndState) {
  board.replies = good_replies();
  Played p = play("<END_QUARN/><AB/><!-- c -->");
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<END_QUARN/>\n", "<AB/>\n"}));
  // An exact comparison, so a flag left over from the comment or from the second command fails it
  // too.
  EXPECT_EQ(flags, FLAG_TERMINATOR_SENT | FLAG_AFTER_TERMINATOR);
  EXPECT_EQ(p.log, "No errors detected\n");
}

// The script read through its stream and the read seam: a script whose
// bytes are served a few at a time, then a read that fails.
struct SeamRead {
  std::string bytes;
  // Offset of the next byte to serve. Once it reaches the size of bytes, the reads fail or report
  // the end.
  size_t at = 0;
  int fail_errno = 0;   // errno of the failing reads; 0: the script ends there
  int failures = 0;     // how many reads fail before the end; -1: all of them
  bool signal = false;  // a signal interrupts the run as the read fails
};
// seam_read has the signature of read, with no room for an argument of its own, so its state has
// to be global.
SeamRead seam;

// Stands in for read. It hands out at most three bytes a call, so <AB/> arrives as "<AB" and "/>"
// and tokens are split between reads. When the bytes are used up it fails as told, then returns 0
// for the end of the script.
ssize_t seam_read(int, void* buf, size_t n) {
  if (seam.at < seam.bytes.size()) {
    // Capped by n as well, so the caller's buffer is never overrun, and by what is left, so the
    // last piece may be shorter.
    size_t count = std::min({n, seam.bytes.size() - seam.at, size_t{3}});
    memcpy(buf, seam.bytes.data() + seam.at, count);
    seam.at += count;
    return static_cast<ssize_t>(count);
  }
  // Tested before the count goes down: with failures at 2, two calls fail and the third reports
  // the end.
  if (seam.fail_errno == 0 || seam.failures == 0) return 0;
  // A negative count is left alone, so those reads fail for as long as they are repeated.
  if (seam.failures > 0) seam.failures--;
  // Set before the call returns, so that the reader finds the signal when it looks into the EINTR.
  if (seam.signal) interrupt_signal = SIGTERM;
  errno = seam.fail_errno;
  return -1;
}

class ScriptReadTest : public BoardTest {
 protected:
  // script_read is global and outlives the test. Left on seam_read, it would feed later tests the
  // seam's bytes instead of their own descriptor, as in the pipe test below. The base class's
  // TearDown is called by hand because this override replaces it.
  void TearDown() override {
    script_read = read;
    BoardTest::TearDown();
  }
  // Plays through a stream of a small buffer, so that the script takes many reads.
  Played play_read(const SeamRead& how) {
    // A copy: seam_read moves at and lowers failures, and the row of the table has to stay as it
    // is.
    seam = how;
    script_read = seam_read;
    // The declaration has been written: the board holds a session.
    session_open = true;
    board.replies = good_replies();
    // The stream needs an open descriptor, but seam_read ignores it and /dev/null gives no bytes.
    // The buffer of 4 is larger than the three bytes served, so reads come back short as well.
    return play_stream(open_script_stream(open("/dev/null", O_RDONLY | O_CLOEXEC), 4));
  }
};

// Whatever the scanner was in the middle of, a failed read gives the same single error, and the
// unfinished command is not sent. EINTR depends on the signal: with interrupt_signal set the run
// ends as interrupted, without it the read is tried again, and two such failures leave no trace in
// the output.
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
    // The rows share one SetUp, so this clears the counts and flags of the row before.
    fresh_run();
    Played p = play_read(c.how);
    EXPECT_EQ(p.sent, c.sent);
    // These reports are compared without a place, unlike those of the script table.
    EXPECT_EQ(p.out, error_lines(c.reports));
    EXPECT_EQ(p.log, error_lines(c.reports));
  }
}

// A pipe whose writer has ended: the end of the script, not a failure.
TEST_F(ScriptReadTest, EndOfAPipe) {
  int fds[2];
  // ASSERT, since without a pipe the descriptors below would be meaningless.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string script = "<AB/>\n<END_QUARN/>\n";
  // The 19 bytes fit in the pipe's buffer, so the write finishes although nobody is reading yet.
  ASSERT_EQ(write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // Has to come before the play: with a writer still open, a read of the emptied pipe would wait
  // for more instead of returning 0.
  close(fds[1]);
  board.replies = good_replies();
  Played p = play_stream(open_script_stream(fds[0], 4));
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n", "<END_QUARN/>\n"}));
  EXPECT_EQ(p.log, "No errors detected\n");
}

// The place of a byte inside the command just completed, as a check of the
// complete command reports it: lines counted from the command's '<'.
TEST_F(ScannerTest, PlaceOfAByteInACommand) {
  board.replies = good_replies();
  const std::string command = "<A\r\n B='x'\tC/>";
  // The comment line and the two blanks put the '<' at {2, 3}, so counting from {1, 1} would fail.
  // The play has to come first, because place_in_command is given only the text and an index and
  // depends on the run for where the command began. It is the script's last command, so no later
  // one moves that start.
  play("<!-- c -->\n  " + command);
  struct {
    // Counts from 0, while the line and column wanted count from 1.
    size_t index;
    script_position place;
  } cases[] = {
      {0, {2, 3}},   // the '<'
      {2, {2, 5}},   // the CR
      {3, {2, 5}},   // the line feed after it has no column of its own
      {4, {3, 1}},   // the first byte of the next line
      {11, {3, 8}},  // the 'C' after the tab
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.index);
    script_position got = place_in_command(command.c_str(), c.index);
    EXPECT_EQ(got.line, c.place.line);
    EXPECT_EQ(got.column, c.place.column);
  }
}

}  // namespace
