// What the fleet reports: the summary and the progress line, byte for byte,
// and the list of boards to run again.
#include "report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet.h"

namespace {

fleet_board board(const std::string& name, outcome o, double seconds, const char* message = "") {
  fleet_board b;
  b.name = name;
  b.result = o;
  b.seconds = seconds;
  b.message = message;
  b.tries = o == OUTCOME_REFUSED || o == OUTCOME_NOT_RUN ? 0 : 1;
  return b;
}

// Ten boards of every kind: three ok, one of them listed again (a skipped
// duplicate); a name longer than the name column; two refused lines, one of
// them a name with a control character, and a board refused for its values;
// six boards that ran, two of them as fast as each other.
class FleetReportTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fleet_state();
    // The listing of every board (--list-all); the groups have a test of
    // their own.
    list_all = true;
    boards.push_back(board("ok-1", OUTCOME_OK, 0.5));
    boards.push_back(board("ok-2", OUTCOME_OK, 2.25));
    boards.push_back(board("10.0.0.3", OUTCOME_BOARD_ERROR, 1.5,
                           "The ORVID board has returned an error (line 4, command SET_POWER)"));
    boards.push_back(board("a-long-board-name.example.com:8443", OUTCOME_CONNECTION_FAILED, 0.01,
                           "Connection refused"));
    boards.back().tries = 3;
    boards.push_back(board("ok-3", OUTCOME_OK, 0.01));
    boards.push_back(board("a/b", OUTCOME_REFUSED, -1, "cannot name a log file"));
    boards.push_back(board("x\x1b", OUTCOME_REFUSED, -1, "holds a control character"));
    for (size_t i = boards.size() - 2; i < boards.size(); i++) boards[i].bad_line = true;
    boards.push_back(board("bmc9", OUTCOME_REFUSED, -1, "values file 'own/bmc9' is too open"));
    duplicates.push_back({"OK-1", 12, "ok-1", 1});
    boards.push_back(
        board("10.0.0.7", OUTCOME_NOT_RUN, -1, "not started: the run was interrupted"));
    boards.push_back(board("10.0.0.8", OUTCOME_CRASHED, 12.5, "ended by SIGSEGV"));
  }
  void TearDown() override { reset_fleet_state(); }
};

const std::string kCountsAndFailures =
    "   3 ok\n"
    "   1 board error\n"
    "   1 connection failed\n"
    "   1 crashed\n"
    "   3 refused\n"
    "   1 not run\n"
    "   1 duplicate\n"
    "\n"
    "board error:\n"
    "  10.0.0.3                          The ORVID board has returned an error (line 4, command "
    "SET_POWER)\n"
    "connection failed:\n"
    "  a-long-board-name.example.com:8443  Connection refused (3 tries)\n"
    "crashed:\n"
    "  10.0.0.8                          ended by SIGSEGV\n"
    "refused:\n"
    "  a/b                               cannot name a log file\n"
    "  x\\x1b                             holds a control character\n"
    "  bmc9                              values file 'own/bmc9' is too open\n"
    "not run:\n"
    "  10.0.0.7                          not started: the run was interrupted\n";

const std::string kSlowest =
    "slowest:\n"
    "  12.50 s  10.0.0.8\n"
    "   2.25 s  ok-2\n"
    "   1.50 s  10.0.0.3\n"
    "   0.50 s  ok-1\n"
    "   0.01 s  a-long-board-name.example.com:8443\n";

// The summary of the fixture's ten boards, and of fleets where nothing failed
// or nothing ran; the count of boards and the columns follow the fleet.
TEST_F(FleetReportTest, Summaries) {
  struct Case {
    const char* name;
    std::vector<fleet_board> fleet;  // empty: the fixture's ten boards and its duplicate
    int signal;                      // the signal that cut the run short; 0: none
    long long elapsed_ms;
    std::string text;
    std::string stop = "";  // the limit that stopped the run, as the schedule says it
  };
  const Case kCases[] = {
      {"ten boards",
       {},
       0,
       12345,
       "10 boards in 12.3 s: 3 ok, 7 failed\n" + kCountsAndFailures + "\n" + kSlowest},
      {"an interrupted run",
       {},
       SIGINT,
       400,
       "10 boards in 0.4 s, interrupted by SIGINT: 3 ok, 7 failed\n" + kCountsAndFailures + "\n" +
           kSlowest},
      {"stopped by the failure limit",
       {},
       0,
       12345,
       "10 boards in 12.3 s, stopped after 5 failures: 3 ok, 7 failed\n" + kCountsAndFailures +
           "\n" + kSlowest,
       "stopped after 5 failures"},
      {"a canary failed, then a signal came",
       {},
       SIGTERM,
       400,
       "10 boards in 0.4 s, stopped because a canary board failed, interrupted by SIGTERM: 3 ok, 7 "
       "failed\n" +
           kCountsAndFailures + "\n" + kSlowest,
       "a canary board failed"},
      {"a resumed run: the skipped boards succeeded before",
       {board("a", OUTCOME_SKIPPED, -1), board("b", OUTCOME_OK, 1.0),
        board("c", OUTCOME_BOARD_ERROR, 2.0, "The ORVID board has returned an error"),
        board("d", OUTCOME_SKIPPED, -1)},
       0,
       3000,
       "4 boards in 3.0 s: 1 ok, 2 skipped, 1 failed\n"
       "  1 ok\n"
       "  1 board error\n"
       "  2 skipped\n"
       "\n"
       "board error:\n"
       "  c  The ORVID board has returned an error\n"
       "\n"
       "slowest:\n"
       "  2.00 s  c\n"
       "  1.00 s  b\n"},
      {"one board that succeeded",
       {board("b", OUTCOME_OK, 0.004)},
       0,
       0,
       "1 board in 0.0 s: 1 ok, 0 failed\n"
       "  1 ok\n"
       "\n"
       "slowest:\n"
       "  0.00 s  b\n"},
      {"no board ran",
       {board("a/b", OUTCOME_REFUSED, -1, "cannot name a log file"),
        board("c", OUTCOME_NOT_RUN, -1, "not started: the run was interrupted")},
       0,
       10,
       "2 boards in 0.0 s: 0 ok, 2 failed\n"
       "  1 refused\n"
       "  1 not run\n"
       "\n"
       "refused:\n"
       "  a/b  cannot name a log file\n"
       "not run:\n"
       "  c    not started: the run was interrupted\n"},
  };
  const std::vector<fleet_board> ten = boards;
  const std::vector<fleet_duplicate> ten_duplicates = duplicates;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    boards = c.fleet.empty() ? ten : c.fleet;
    duplicates = c.fleet.empty() ? ten_duplicates : std::vector<fleet_duplicate>();
    interrupting_signal = c.signal;
    stop_reason = c.stop;
    EXPECT_EQ(summary_text(c.elapsed_ms), c.text);
  }
}

// Every board that did not succeed and can be played again: not the refused
// lines, nor the skipped duplicate.
TEST_F(FleetReportTest, FailedList) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(write_failed_list(out));
  fclose(out);
  EXPECT_EQ(std::string(text, size),
            "10.0.0.3\na-long-board-name.example.com:8443\nbmc9\n10.0.0.7\n10.0.0.8\n");
  free(text);
}

// The boards to which no command was written (sent 0), to be played again:
// not a board a command reached, nor one whose count is not known (it may
// have been reached), nor a skipped board (done), nor a refused line.
TEST_F(FleetReportTest, UnreachedList) {
  const int sent[] = {3, 3, 2, 0, 3, 0, 0, 0, 0, -1};
  ASSERT_EQ(boards.size(), sizeof sent / sizeof sent[0]);
  for (size_t i = 0; i < boards.size(); i++) boards[i].sent = sent[i];
  boards.push_back(board("done-before", OUTCOME_SKIPPED, -1));
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(write_unreached_list(out));
  fclose(out);
  EXPECT_EQ(std::string(text, size), "a-long-board-name.example.com:8443\nbmc9\n10.0.0.7\n");
  free(text);
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(write_unreached_list(full));
  fclose(full);
}

TEST_F(FleetReportTest, FailedListThatCannotBeWritten) {
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(write_failed_list(full));
  fclose(full);
}

TEST(FleetProgress, Lines) {
  struct Case {
    const char* name;
    progress_counts counts;
    long long elapsed_ms;
    const char* line;
  };
  // One case a row: the counts are the boards in all, done, ok, refused, running
  // and, of the refused, skipped.
  // clang-format off
  const Case cases[] = {
      {"nothing done yet", {40, 0, 0, 0, 8}, 0,
       "0/40 done: 0 ok, 0 failed, 8 running; 0:00 elapsed"},
      {"only refusals done: no rate yet", {40, 2, 0, 2, 8}, 5000,
       "2/40 done: 0 ok, 2 failed, 8 running; 0:05 elapsed"},
      {"a rate and the time left", {10000, 1200, 1100, 0, 256}, 1500,
       "1200/10000 done: 1100 ok, 100 failed, 256 running; 0:01 elapsed, 800.0 boards/s, 0:11 "
       "left"},
      {"refusals left out of the rate", {30, 12, 8, 2, 4}, 61000,
       "12/30 done: 8 ok, 4 failed, 4 running; 1:01 elapsed, 0.2 boards/s, 1:50 left"},
      {"hours", {100, 1, 1, 0, 1}, 3600000,
       "1/100 done: 1 ok, 0 failed, 1 running; 1:00:00 elapsed, 0.0 boards/s, 99:00:00 left"},
      {"skipped boards: done before the start, neither ok nor failed", {30, 12, 8, 4, 4, 2}, 61000,
       "12/30 done: 8 ok, 2 skipped, 2 failed, 4 running; 1:01 elapsed, 0.1 boards/s, 2:18 left"},
      {"all done", {5, 5, 5, 0, 0}, 2500,
       "5/5 done: 5 ok, 0 failed, 0 running; 0:02 elapsed, 2.0 boards/s, 0:00 left"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_line(c.counts, c.elapsed_ms), c.line);
  }
}

TEST(FleetReport, Printable) {
  EXPECT_EQ(printable(std::string("a\0b\x1b[2J\x7f\xc3\xa9", 10)), "a\\x00b\\x1b[2J\\x7f\xc3\xa9");
}

// The summary's failures grouped by outcome, then by reason line, largest
// group first, at most 10 boards a group; --list-all lists them all.
TEST(FleetGroupedSummary, Groups) {
  struct Case {
    const char* name;
    std::vector<fleet_board> fleet;
    bool every;            // --list-all
    std::string failures;  // the summary from its first blank line to the slowest
  };
  const std::string locked = "0x0023 Power control is locked (line 4, command SET_POWER)";
  auto many = [&](int n, const char* prefix, outcome o, const std::string& why) {
    std::vector<fleet_board> out;
    for (int i = 1; i <= n; i++)
      out.push_back(board(prefix + std::to_string(i), o, -1, why.c_str()));
    return out;
  };
  auto joined = [](std::vector<fleet_board> a, const std::vector<fleet_board>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::string eleven;
  for (int i = 1; i <= 10; i++) eleven += "      b" + std::to_string(i) + "\n";
  const Case cases[] = {
      {"one reason", many(3, "b", OUTCOME_BOARD_ERROR, locked), false,
       "board error:\n  3  " + locked + "\n     b1\n     b2\n     b3\n"},
      {"several reasons, the largest first, then in the order listed",
       joined(joined(many(1, "x", OUTCOME_BOARD_ERROR, "0x0001 Busy (line 2, command A)"),
                     many(2, "y", OUTCOME_BOARD_ERROR, locked)),
              joined(many(1, "z", OUTCOME_BOARD_ERROR, "0x0002 Gone (line 2, command A)"),
                     many(1, "d", OUTCOME_CONNECTION_FAILED, "Connection refused"))),
       false,
       "board error:\n"
       "  2  " +
           locked +
           "\n     y1\n     y2\n"
           "  1  0x0001 Busy (line 2, command A)\n     x1\n"
           "  1  0x0002 Gone (line 2, command A)\n     z1\n"
           "connection failed:\n"
           "  1  Connection refused\n     d1\n"},
      {"more than 10 boards", many(12, "b", OUTCOME_BOARD_ERROR, locked), false,
       "board error:\n  12  " + locked + "\n" + eleven + "      ... and 2 more\n"},
      {"--list-all", many(2, "b", OUTCOME_BOARD_ERROR, locked), true,
       "board error:\n  b1  " + locked + "\n  b2  " + locked + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fleet_state();
    list_all = c.every;
    boards = c.fleet;
    std::string text = summary_text(1000);
    size_t from = text.find("\n\n");
    ASSERT_NE(from, std::string::npos) << text;
    EXPECT_EQ(text.substr(from + 2), c.failures);
  }
  reset_fleet_state();
}

// 10,000 boards that all fail for one reason: a summary that fits one screen.
TEST(FleetGroupedSummary, TenThousandFitOneScreen) {
  reset_fleet_state();
  for (int i = 0; i < 10000; i++) {
    boards.push_back(board("bmc" + std::to_string(i), OUTCOME_BOARD_ERROR, 1.0,
                           "0x0023 Power control is locked (line 4, command SET_POWER)"));
  }
  std::string text = summary_text(60000);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n' ? 1 : 0;
  EXPECT_LE(lines, 24u) << text;
  EXPECT_NE(text.find("         ... and 9990 more\n"), std::string::npos) << text;
  reset_fleet_state();
}

}  // namespace
