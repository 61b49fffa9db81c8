// The exchange states against a fake board: the status check, the traffic
// records byte for byte, and the order of what a failed exchange leaves.
#include <cerrno>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_io.h"

namespace {

// Each test scripts the fake board's replies and failures, plays a short command script through
// the exchange code, and compares what the run wrote to the board, the console and the log. The
// tables hold one scenario a row, and the loops over them start each row from fresh_run, since a
// run changes shared globals such as verbose, error_num and the buffers. Anything a test sets on
// the board or in those globals is therefore set after fresh_run and before play. Expected texts
// are compared in order, so moving a record or an error line breaks a test.
class ExchangeTest : public BoardTest {};

struct StatusCase {
  const char* name;
  std::string reply;
  // The error codes expected, in order. An empty list means the status passed as zero and the run
  // ended quietly.
  std::vector<int> reports;
};

// The status field is up to four bytes, starting four bytes after the first STATUS, which skips
// the equals sign, the quote and 0x. With STATUSX the skip ends one byte early, so the field is
// x000, which is not hex and counts as a board error. A reply also gets a line feed appended:
// after a bare 0x the field is that line feed, while one byte less leaves it empty, which reads as
// 0. The replies holding a NUL need an explicit length of 21, or the string would end at the NUL.
const StatusCase kStatusCases[] = {
    {"four zeros", status_reply("0000"), {}},
    {"one", status_reply("0001"), {ERR_BOARD_ERROR}},
    {"lower-case ff", status_reply("00ff"), {ERR_BOARD_ERROR}},
    {"upper-case FF", status_reply("00FF"), {ERR_BOARD_ERROR}},
    {"FFFF", status_reply("FFFF"), {ERR_BOARD_ERROR}},
    {"text ends three after STATUS: empty field", "<R STATUS=\"0", {}},
    {"zero, quote and two more", "<R STATUS=\"0x0\"ab/>", {ERR_BOARD_ERROR}},
    {"text ends right after 0x", "<R STATUS=\"0x", {ERR_BOARD_ERROR}},
    {"field reaches the line feed", "<R STATUS=\"0x00", {ERR_BOARD_ERROR}},
    {"status in lower case only", "<R status=\"0x0000\"/>", {ERR_CORRUPT_RESPONSE}},
    {"no status", "<R MESSAGE='ok'/>", {ERR_CORRUPT_RESPONSE}},
    {"NUL first", std::string("\0<R STATUS=\"0x0000\"/>", 21), {ERR_CORRUPT_RESPONSE}},
    {"text after a NUL is not read", std::string("<R \0STATUS=\"0x0000\"/>", 21),
     {ERR_CORRUPT_RESPONSE}},
    {"first occurrence decides", "<R NOTE='STATUS: 0x0000' STATUS=\"0x0001\"/>", {}},
    {"first occurrence decides, badly", "<R STATUSX=\"0x0000\"/>", {ERR_BOARD_ERROR}},
};

TEST_F(ExchangeTest, StatusField) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    board.replies = {c.reply};
    // The script has no line feed, yet the board is expected to get one: the exchange ends each
    // command it sends with it.
    Played p = play("<AB/>");
    std::string lines = error_lines(c.reports);
    if (!c.reports.empty()) lines += command_line(1, "<AB/>");
    // A board error turns the traffic records on before the terminator is sent.
    bool board_error = c.reports == std::vector<int>{ERR_BOARD_ERROR};
    EXPECT_EQ(p.out, (board_error ? sending(kTerminator) : "") + lines);
    std::vector<std::string> sent = {"<AB/>\n"};
    // The terminator goes out by itself only after an error. A script that ends cleanly without
    // one sends nothing more.
    if (!c.reports.empty()) sent.push_back(kTerminator);
    EXPECT_EQ(p.sent, sent);
  }
}

// An empty text is 0, but one byte that is not a hex digit makes the whole result -1, even after
// valid digits, as in 12 and a line feed. Upper-casing does not stop at the bad byte: 0"ab gives
// -1 and still becomes 0"AB.
TEST(Xtoi, Values) {
  struct {
    const char* text;
    int value;
    const char* after;  // the text, upper-cased in place
  } cases[] = {
      {"", 0, ""},         {"0000", 0, "0000"},     {"0001", 1, "0001"},
      {"00ff", 255, "00FF"}, {"FFFF", 65535, "FFFF"}, {"a", 10, "A"},
      {"0\"ab", -1, "0\"AB"}, {"12\n", -1, "12\n"},   {"g", -1, "G"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // xtoi writes to its argument, so it gets a writable copy; a string literal must not be
    // modified.
    char field[10] = {};
    snprintf(field, sizeof field, "%s", c.text);
    EXPECT_EQ(xtoi(field), c.value);
    EXPECT_STREQ(field, c.after);
  }
}

TEST_F(ExchangeTest, VerboseRecordsEveryText) {
  verbose = 1;
  std::string reply = status_reply("0000");
  // Two replies, because the script's own terminator is answered like any other command.
  board.replies = {reply, reply};
  Played p = play("<AB/>\n<END_QUARN/>");
  std::string records = sending("<AB/>\n") + receiving(reply) + sending("<END_QUARN/>\n") +
                        receiving(reply);
  EXPECT_EQ(p.out, records);
  // The closing line about no errors goes to the log only; the console gets just the records.
  EXPECT_EQ(p.log, records + "No errors detected\n");
}

TEST_F(ExchangeTest, DeclarationRecordHoldsItsCarriageReturn) {
  verbose = 1;
  snprintf(buffer, sizeof buffer, "<?xml version=\"1.0\"?>\r\n");
  testing::internal::CaptureStdout();
  // Calls send_state directly, so the text goes out with exactly the bytes given. The length 23 is
  // 21 bytes of declaration plus CR and LF.
  EXPECT_EQ(send_state(nullptr, buffer, 23), RECEIVE_STATE);
  // The count covers the CR and LF, and the record adds one more line feed of its own, so the text
  // is followed by an empty line.
  std::string expected = "Sending (23):\n<?xml version=\"1.0\"?>\r\n\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(log_text(), expected);
  EXPECT_EQ(board.written, (std::vector<std::string>{"<?xml version=\"1.0\"?>\r\n"}));
}

TEST_F(ExchangeTest, BoardErrorWithoutVerbose) {
  std::string reply = status_reply("0001");
  board.replies = {reply};
  Played p = play("<AB/>\n<CD/>");
  std::string report = error_line(ERR_BOARD_ERROR) + command_line(1, "<AB/>");
  // The log gets the refused reply even though verbose was 0, while the console gets only the
  // terminator's record. The first command has no record in either, as it was sent before the
  // records were turned on.
  EXPECT_EQ(p.log, receiving(reply) + sending(kTerminator) + report);
  EXPECT_EQ(p.out, sending(kTerminator) + report);
  // The second command is not sent: an error ends the script, and the terminator takes its place.
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n", kTerminator}));
  // A board error raises verbose by one, from 0 to 1 here and from 1 to 2 when it was already on.
  EXPECT_EQ(verbose, 1);
}

TEST_F(ExchangeTest, BoardErrorWithVerbose) {
  verbose = 1;
  std::string reply = status_reply("00ff");
  board.replies = {reply};
  Played p = play("<AB/>");
  std::string report = error_line(ERR_BOARD_ERROR) + command_line(1, "<AB/>");
  // The reply is in the log twice, once as ordinary traffic and once because of the board error.
  // The console shows it once.
  EXPECT_EQ(p.log, sending("<AB/>\n") + receiving(reply) + receiving(reply) + sending(kTerminator) +
                       report);
  EXPECT_EQ(p.out, sending("<AB/>\n") + receiving(reply) + sending(kTerminator) + report);
  EXPECT_EQ(verbose, 2);
}

TEST_F(ExchangeTest, CorruptReplyIsLoggedOnlyInVerboseMode) {
  board.replies = {"<R MESSAGE='ok'/>"};
  Played p = play("<AB/>");
  std::string report = error_line(ERR_CORRUPT_RESPONSE) + command_line(1, "<AB/>");
  // Unlike a board error, a corrupt reply does not turn the records on, so neither the reply nor
  // the terminator leaves a record.
  EXPECT_EQ(p.log, report);
  EXPECT_EQ(p.out, report);
}

// The report of a refused command names the line where the command begins
// and shows its first 60 bytes on one line, credentials masked.
TEST_F(ExchangeTest, RefusedCommandIsNamed) {
  // One case a row.
  // clang-format off
  struct {
    const char* name;
    // In the row with control bytes the literal is split after \x01, because a hex escape would
    // otherwise take the following b as another digit.
    std::string script;  // its last command is refused
    int answered;        // commands answered with status 0 before it
    int line;
    // Masking comes before the cut. A secret at byte 50 becomes 8 asterisks, and two more bytes
    // make 60. At byte 55 the mask would end at 63, past the limit: a secret known from an earlier
    // command is then left out and the text stops at 55, while a PASSWORD attribute still shows
    // its full mask, 63 bytes in all, without the closing quote.
    std::string shown;
  } cases[] = {
      {"a command on a later line", "<!-- first\r\n -->\n\n  <AB X='1'/>", 0, 4, "<AB X='1'/>"},
      {"CR, LF and tab as spaces", "<LOGIN\r\n\tUSER_LOGIN=\"admin\"/>", 0, 1,
       "<LOGIN   USER_LOGIN=\"admin\"/>"},
      {"a password masked", "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-1\"/>", 0, 1,
       "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********\"/>"},
      {"the value of a secret element masked", "<MOD_USER><USER_PASSWORD VALUE='pw-2'/>", 0, 1,
       "<MOD_USER><USER_PASSWORD VALUE='********'/>"},
      {"a long password masked before the cut",
       "<LOGIN USER_LOGIN=\"administrator\" PASSWORD=\"a-very-long-password-indeed\"/>", 0, 1,
       "<LOGIN USER_LOGIN=\"administrator\" PASSWORD=\"********\"/>"},
      {"a password at byte 55: the cut goes before its mask, shown to the end",
       "<LOGIN USER_LOGIN=\"" + std::string(24, 'a') + "\" PASSWORD=\"pw-12345\"/>", 0, 1,
       "<LOGIN USER_LOGIN=\"" + std::string(24, 'a') + "\" PASSWORD=\"********"},
      {"a secret sent earlier, at byte 55: the cut goes before its mask",
       "<LOGIN PASSWORD='s3cretvalue'/>\n<NOTE TEXT='" + std::string(43, 'x') + "s3cretvalue'/>", 1,
       2, "<NOTE TEXT='" + std::string(43, 'x')},
      {"a secret sent earlier, at byte 50: its mask goes whole",
       "<LOGIN PASSWORD='s3cretvalue'/>\n<NOTE TEXT='" + std::string(38, 'x') + "s3cretvalue'/>", 1,
       2, "<NOTE TEXT='" + std::string(38, 'x') + "********'/"},
      {"cut to its first 60 bytes",
       "<SET_NETWORK IP_ADDRESS=\"10.0.7.21\" SUBNET_MASK=\"255.255.255.0\" GATEWAY=\"10.0.7.1\"/>",
       0, 1, "<SET_NETWORK IP_ADDRESS=\"10.0.7.21\" SUBNET_MASK=\"255.255.255"},
      {"60 bytes whole", "<A" + std::string(56, 'B') + "/>", 0, 1,
       "<A" + std::string(56, 'B') + "/>"},
      {"61 bytes cut", "<A" + std::string(57, 'B') + "/>", 0, 1, "<A" + std::string(57, 'B') + "/"},
      {"the script's terminator command", "<AB/>\n<END_QUARN/>", 1, 2, "<END_QUARN/>"},
      {"control bytes spelled out", "<NOTE TEXT='a\x01" "b\x1b'/>", 0, 1,
       "<NOTE TEXT='a\\x01b\\x1b'/>"},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    std::string refusal = status_reply("0023");
    // The commands before the refused one must succeed, or the run would end before reaching it.
    board.replies = good_replies(static_cast<size_t>(c.answered));
    board.replies.push_back(refusal);
    Played p = play(c.script);
    std::string report = error_line(ERR_BOARD_ERROR) + command_line(c.line, c.shown);
    // This holds for the script's own terminator too: when the board refuses it, the terminator is
    // sent once more, and that second write is the one recorded.
    EXPECT_EQ(p.out, sending(kTerminator) + report);
    EXPECT_EQ(p.log, receiving(refusal) + sending(kTerminator) + report);
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> replies;
  // The index, from 0, of the first write that fails; -1 lets all of them succeed. With 1 the
  // first command goes out and the next write, a command or the terminator, fails.
  int fail_writes_from;
  int write_errno;                // what a failed write leaves in board_failure
  // A failed command write is the last one, with no terminator after it, since the connection is
  // already broken.
  std::vector<std::string> sent;  // every write attempted
  // One code a row. When the terminator's write fails after an earlier error, the send failure is
  // what is reported, and the earlier error is only quoted in the cause line.
  std::vector<int> reports;
  std::string detail;  // the line after the first report
  bool board_error;    // the first reply is a board error, logged whole
};

// These strings must stay above the table, which copies them while it is built: objects in one
// source file are initialised in the order they are defined. The same EPIPE is worded differently
// when the board had already ended the session instead of replying.
const std::string kBoardClosed = "the board had closed the connection (Broken pipe)";
const std::string kBoardReset = "the board reset the connection (Connection reset by peer)";

// One case a row.
// clang-format off
const FailureCase kFailures[] = {
    {"board closes instead of replying", {}, -1, EPIPE, {"<AB/>\n", kTerminator},
     {ERR_RECEIVE_FAILED}, command_line(1, "<AB/>"), false},
    {"then the terminator's write fails", {}, 1, EPIPE, {"<AB/>\n", kTerminator},
     {ERR_SEND_FAILED},
     cause_line("writing the terminator command failed after the error \"Data receive "
                "failed\": the board ended the TLS session"), false},
    {"a command's write fails", {}, 0, EPIPE, {"<AB/>\n"}, {ERR_SEND_FAILED},
     cause_line("writing the command at line 1 failed: " + kBoardClosed), false},
    {"a later command's write fails", {status_reply("0000")}, 1, ECONNRESET,
     {"<AB/>\n", "<CD/>\n"}, {ERR_SEND_FAILED},
     cause_line("writing the command at line 3 failed: " + kBoardReset), false},
    {"a board error, then the terminator's write fails", {status_reply("0002")}, 1, EPIPE,
     {"<AB/>\n", kTerminator}, {ERR_SEND_FAILED},
     cause_line("writing the terminator command failed after the error \"The ORVID board has "
                "returned an error\": " + kBoardClosed), true},
    {"a corrupt reply, then the terminator's write is reset", {"<R/>"}, 1, ECONNRESET,
     {"<AB/>\n", kTerminator}, {ERR_SEND_FAILED},
     cause_line("writing the terminator command failed after the error \"Cannot interpret "
                "response from the ORVID board.  The response must be corrupt\": " + kBoardReset),
     false},
    {"another system error is named as the system names it", {}, 0, ENETUNREACH, {"<AB/>\n"},
     {ERR_SEND_FAILED}, cause_line("writing the command at line 1 failed: Network is unreachable"),
     false},
};
// clang-format on

TEST_F(ExchangeTest, FailedReadsAndWrites) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    fresh_run();
    board.replies = c.replies;
    board.fail_writes_from = c.fail_writes_from;
    board.write_errno = c.write_errno;
    Played p = play("<AB/>\n<!-- c -->\n<CD/>");
    EXPECT_EQ(p.sent, c.sent);
    // No record of the terminator is expected, even after a board error has turned the records on:
    // a write that fails leaves none.
    EXPECT_EQ(p.out, error_lines(c.reports) + c.detail);
    // A board error logs the reply that carried it first.
    EXPECT_EQ(p.log,
              (c.board_error ? receiving(c.replies[0]) : "") + error_lines(c.reports) + c.detail);
  }
}

// A write or a read cut short by the time limit (error 16) or by a signal
// (error 15): what is written after it, and whether under the grace.
struct CutShortCase {
  const char* name;
  std::string script;
  // Without a session nothing follows the write that was cut short; with one, the terminator is
  // still sent to close it.
  bool session;  // the board holds a session: the declaration has been written
  std::vector<std::string> replies;
  // The result of each write in turn, where 1 is success.
  std::vector<int> write_results;
  // How a read ends when no reply is queued.
  int read_end;
  std::vector<std::string> sent;  // every write attempted
  // Only the terminator sent after a signal goes out under the grace; after a time limit it is
  // sent without it.
  std::vector<bool> grace;        // board_grace at each of them
  std::string shown;              // the records on the console before the error lines
  // A time limit or a signal decides the report: if the terminator's write then fails, the code
  // stays the same, and if either comes during the terminator sent for a board error, it replaces
  // that error.
  std::vector<int> reports;
};

const std::string kBoardError = status_reply("0001");

// A terminator cut short by a signal is tried again under the grace, giving three writes, but one
// cut short by the time limit is not. Once the script's own terminator has been written, a later
// signal sends no second one.
const CutShortCase kCutShort[] = {
    {"the reply's time limit passes",
     "<AB/><CD/>",
     true,
     {},
     {},
     BOARD_TIMED_OUT,
     {"<AB/>\n", kTerminator},
     {false, false},
     "",
     {ERR_REPLY_TIMEOUT}},
    {"then the terminator's write fails",
     "<AB/><CD/>",
     true,
     {},
     {1, BOARD_FAILED},
     BOARD_TIMED_OUT,
     {"<AB/>\n", kTerminator},
     {false, false},
     "",
     {ERR_REPLY_TIMEOUT}},
    {"a write's time limit passes",
     "<AB/><CD/>",
     true,
     {},
     {BOARD_TIMED_OUT},
     0,
     {"<AB/>\n", kTerminator},
     {false, false},
     "",
     {ERR_REPLY_TIMEOUT}},
    {"a board error, then the terminator's time limit passes",
     "<AB/><CD/>",
     true,
     {kBoardError},
     {1, BOARD_TIMED_OUT},
     0,
     {"<AB/>\n", kTerminator},
     {false, false},
     "",
     {ERR_REPLY_TIMEOUT}},
    {"a time limit before the board holds a session",
     "<AB/><CD/>",
     false,
     {},
     {BOARD_TIMED_OUT},
     0,
     {"<AB/>\n"},
     {false},
     "",
     {ERR_REPLY_TIMEOUT}},
    {"a signal during a read",
     "<AB/><CD/>",
     true,
     {},
     {},
     BOARD_INTERRUPTED,
     {"<AB/>\n", kTerminator},
     {false, true},
     "",
     {ERR_INTERRUPTED}},
    {"a signal during a write",
     "<AB/><CD/>",
     true,
     {},
     {BOARD_INTERRUPTED},
     0,
     {"<AB/>\n", kTerminator},
     {false, true},
     "",
     {ERR_INTERRUPTED}},
    {"a signal during the terminator's write",
     "<AB/><CD/>",
     true,
     {kBoardError},
     {1, BOARD_INTERRUPTED},
     0,
     {"<AB/>\n", kTerminator, kTerminator},
     {false, false, true},
     sending(kTerminator),
     {ERR_INTERRUPTED}},
    {"the write under the grace fails too",
     "<AB/><CD/>",
     true,
     {},
     {BOARD_INTERRUPTED, BOARD_FAILED},
     0,
     {"<AB/>\n", kTerminator},
     {false, true},
     "",
     {ERR_INTERRUPTED}},
    {"a signal once the script's terminator is written",
     "<END_QUARN/>",
     true,
     {},
     {},
     BOARD_INTERRUPTED,
     {kTerminator},
     {false},
     "",
     {ERR_INTERRUPTED}},
    {"a signal before the board holds a session",
     "<AB/><CD/>",
     false,
     {},
     {BOARD_INTERRUPTED},
     0,
     {"<AB/>\n"},
     {false},
     "",
     {ERR_INTERRUPTED}},
};

TEST_F(ExchangeTest, CutShortByTheTimeLimitOrASignal) {
  for (const CutShortCase& c : kCutShort) {
    SCOPED_TRACE(c.name);
    fresh_run();
    session_open = c.session;
    board.replies = c.replies;
    board.write_results = c.write_results;
    board.read_end = c.read_end;
    Played p = play(c.script);
    EXPECT_EQ(p.sent, c.sent);
    EXPECT_EQ(board.grace, c.grace);
    // No line naming the command follows these errors, unlike a refused or corrupt reply. Where
    // the interrupted terminator is sent twice, only the write that succeeded is recorded.
    EXPECT_EQ(p.out, c.shown + error_lines(c.reports));
  }
}

// A reply spread over two records: the rest is what the next command reads.
TEST_F(ExchangeTest, RestOfASplitReplyAnswersTheNextCommand) {
  // The first piece already holds a zero status, so the first command passes. The second piece has
  // no STATUS, so the command that reads it fails as corrupt.
  board.replies = {"<R STATUS=\"0x0000\"", "/>"};
  Played p = play("<AB/><CD/>");
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n", "<CD/>\n", kTerminator}));
  EXPECT_EQ(p.out, error_line(ERR_CORRUPT_RESPONSE) + command_line(1, "<CD/>"));
}

// A read takes at most 2046 bytes; what is left of a longer reply stays.
TEST_F(ExchangeTest, LongRepliesAreReadInPieces) {
  verbose = 1;
  std::string reply = status_reply("0000");
  // Padded to exactly 2046 bytes, the most one read takes, so nothing is left over for the next
  // command.
  std::string exact = reply + std::string(2046 - reply.size(), 'x');
  std::string longer = reply + std::string(3000, 'y');
  board.replies = {exact, longer};
  Played p = play("<AB/><CD/><EF/>");
  // The reply's record must start right where the first command's record ends, with nothing
  // between them.
  EXPECT_EQ(p.log.find(receiving(exact)), sending("<AB/>\n").size());
  // The count is 2047 because it includes the line feed added to the 2046 bytes read. It is
  // written out here so that the number itself is checked.
  EXPECT_NE(p.log.find("Receiving (2047):\n" + exact + "\n\n"), std::string::npos);
  std::string second = longer.substr(0, 2046);
  EXPECT_NE(p.log.find("Receiving (2047):\n" + second + "\n\n"), std::string::npos);
  // What the third command reads: only y bytes, with no STATUS, hence the corrupt response at the
  // end. substr stops at the end of the string, so asking for 2046 bytes is no problem.
  std::string rest = longer.substr(2046, 2046);
  EXPECT_NE(p.log.find(receiving(rest)), std::string::npos);
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n", "<CD/>\n", "<EF/>\n", kTerminator}));
  EXPECT_EQ(error_num, ERR_CORRUPT_RESPONSE);
}

// Whatever way a script ends, no byte of its commands or of the board's
// replies stays in the working buffer or in the text sent with its values:
// neither a command cut short by an error, nor a board error's reply, nor a
// command whose write failed.
TEST_F(ExchangeTest, NothingStaysInTheBuffersAfterARun) {
  const std::string login = "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-1\"/>";
  struct {
    const char* name;
    std::string script;
    std::vector<std::string> replies;
    int fail_writes_from;
  } cases[] = {
      {"a clean run", login + "<END_QUARN/>", good_replies(), -1},
      {"the script ends inside the command", login + "<SET PASSWORD='pw-2' X", good_replies(), -1},
      {"the script ends inside a string", login + "<SET PASSWORD='pw-2", good_replies(), -1},
      {"a command too long", "<SET PASSWORD='pw-2' " + std::string(2100, 'x') + "/>",
       good_replies(), -1},
      {"a board error quoting the password",
       login,
       {"<RESPONSE STATUS=\"0x005f\" MESSAGE=\"bad password pw-1\"/>"},
       -1},
      {"the board closes instead of replying", login, {}, -1},
      {"the command's write fails", login, {}, 0},
      {"a value put into the command", "<LOGIN PASSWORD='${PW}'/>\n<END_QUARN/>", good_replies(),
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    // Values are enabled for all rows, though only the last script uses one; its ${PW} is replaced
    // with pw-3 in the text sent.
    values_enabled = true;
    run_values.values["PW"] = "pw-3";
    board.replies = c.replies;
    board.fail_writes_from = c.fail_writes_from;
    play(c.script);
    // Compares the whole array and not just the text up to the first NUL, so that bytes left
    // behind a terminator are found too.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
    EXPECT_EQ(std::string(send_text, sizeof send_text), std::string(sizeof send_text, '\0'));
    EXPECT_EQ(send_text_len, 0u);
  }
}

}  // namespace
