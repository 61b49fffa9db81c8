// The driver, the state table, the message table and the error report.
#include <climits>
#include <string>

#include "board_fixture.h"

namespace {

// Checks the fixed tables first, then the driver's behaviour on whole scripts. The table tests
// compare each error text and each state function with a list written out here, in the order of
// their numbers. The DriverTest cases either call error_state directly, after setting the globals
// it reports from, or play a script against the fixture's board and compare console, log and sent
// records. Cases that loop call fresh_run for each row, since the run's state is global.
TEST(ErrorTable, EveryMessage) {
  // Position is the error code, so a code inserted in the middle shifts the later texts. A text
  // missing at the end leaves a null entry, which fails the comparison below.
  static const char* const kGolden[ERR_COUNT] = {
      "Premature end of file found",
      "Premature end of file found, possible imbalanced string quotes",
      "Premature end of file found in a comment",
      "Premature end of file found in a command",
      "Internal buffer overflow",
      "Unknown symbol or invalid character groupings in input",
      "Malformed comment found",
      "Command cannot be blank",
      "There were no commands executed from this script",
      "There was text in the file that was past the \"END_QUARN\" command",
      "Data receive failed",
      "Cannot interpret response from the ORVID board.  The response must be corrupt",
      "The ORVID board has returned an error",
      "Cannot send command.  Are you using the correct encription strength?",
      "The board's certificate is not trusted",
      "The run was interrupted",
      "The ORVID board did not answer in time",
      "A value named in the script is not defined",
      "The script could not be read",
  };
  for (int code = 0; code < ERR_COUNT; code++) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(error_message(code), kGolden[code]);
  }
  // The first values outside the table on either side, then far ones: the lookup must check both
  // bounds before it indexes.
  for (int code : {-1, static_cast<int>(ERR_COUNT), INT_MAX, -INT_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(error_message(code), "Unknown error");
  }
}

TEST(StateTable, NumbersNameTheirStates) {
  // The index is the state's number: command_state must stand at 7 and error_state at 8, for
  // instance.
  const state_fn expected[STATE_COUNT] = {
      start_state,    str1_state,    str2_state,      comment1_state, comment2_state,
      comment3_state, comment4_state, command_state,  error_state,    send_state,
      receive_state,  end_state,      end_cmd_state,  shut_down_state};
  for (int i = 0; i < STATE_COUNT; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fptr[i], expected[i]);
  }
}

class DriverTest : public BoardTest {};

// The report goes to the console, then to the log, with the name as invoked,
// and the place where the error was found after it.
TEST_F(DriverTest, ErrorStateReportsOnConsoleAndLog) {
  snprintf(app_name, sizeof app_name, "./bin/veltrax");
  inputfilename = "scripts/power cycle.xml";
  error_num = ERR_BLANK_COMMAND;
  error_position = {12, 345};
  testing::internal::CaptureStdout();
  EXPECT_EQ(error_state(nullptr, buffer, BUFFER_SIZE), RUN_ENDED_WITH_ERROR);
  std::string report =
      "./bin/veltrax: ERROR: Command cannot be blank\n"
      "./bin/veltrax: at line 12, column 345 of scripts/power cycle.xml\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), report);
  EXPECT_EQ(log_text(), report);
  // The report has two lines but counts as one error.
  EXPECT_EQ(errors_reported, 1);
}

// Errors 8 and 14 have no line after their report: 8 follows a report that
// said where, and the trust check logs its own detail.
TEST_F(DriverTest, NoDetailAfterErrors8And14) {
  for (int code : {ERR_NO_COMMANDS, ERR_UNTRUSTED_BOARD}) {
    SCOPED_TRACE(code);
    fresh_run();
    error_num = code;
    // A position and a send failure are both set, so that a detail line wrongly printed for these
    // codes would show up in the output.
    error_position = {2, 3};
    snprintf(send_failure, sizeof send_failure, "the handshake with the board failed");
    testing::internal::CaptureStdout();
    error_state(nullptr, buffer, BUFFER_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), error_line(code));
    EXPECT_EQ(log_text(), error_line(code));
  }
}

// Error 8 follows an error only when no command was completed in the run.
TEST_F(DriverTest, NoCommandsRule) {
  struct {
    const char* name;
    std::string script;
    // -1 lets every write succeed; 0 makes them fail from the first one on.
    int fail_writes_from;
    std::string out;
  } cases[] = {
      {"empty script: no error at all", "", -1, ""},
      {"whitespace alone", "  \n", -1,
       error_line(ERR_EOF) + position_line(2, 1) + error_line(ERR_NO_COMMANDS)},
      {"syntax error after a command", "<AB/>x", -1,
       error_line(ERR_UNKNOWN_SYMBOL) + position_line(1, 6)},
      {"a completed command whose write failed counts", "<AB/>", 0,
       error_line(ERR_SEND_FAILED) +
           cause_line("writing the command at line 1 failed: the board had closed the "
                      "connection (Broken pipe)")},
      {"terminator write fails before any command", "x", 0,
       error_line(ERR_SEND_FAILED) +
           cause_line("writing the terminator command failed after the error \"Unknown symbol "
                      "or invalid character groupings in input\": the board had closed the "
                      "connection (Broken pipe)") +
           error_line(ERR_NO_COMMANDS)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    board.replies = good_replies();
    board.fail_writes_from = c.fail_writes_from;
    Played p = play(c.script);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.log, c.out);
  }
}

// The driver clears the whole buffer before the first state.
TEST_F(DriverTest, StartsWithAnEmptyBuffer) {
  // Without a zero byte anywhere in the buffer, any part left uncleared could run on into the
  // command that is sent.
  memset(buffer, 'z', sizeof buffer);
  board.replies = good_replies();
  Played p = play("<AB/>");
  EXPECT_EQ(p.sent, (std::vector<std::string>{"<AB/>\n"}));
}

}  // namespace
