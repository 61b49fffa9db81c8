// How the fleet reads a child's end: the result the child wrote, else its
// wait status; and the lines the fleet writes itself.
#include "outcome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "files.h"
#include "fleet.h"
#include "report.h"

namespace {

// Compares as text on one line (indent -1). The replace handler puts U+FFFD in place of bytes that
// are not UTF-8; the strict default would throw, and the board name "b\xff" below would end the
// test instead of being compared.
std::string dumped(const result_line& line) {
  return line.dump(-1, ' ', false, result_line::error_handler_t::replace);
}

// The round trip also proves that the names are distinct: two outcomes sharing a name could not
// both come back as their own number.
TEST(FleetOutcome, NamesRoundTripAndOutOfRange) {
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    SCOPED_TRACE(o);
    EXPECT_EQ(outcome_named(outcome_name(o)), o);
  }
  // -1 and OUTCOME_COUNT are the values just outside the range on either side; both must give a
  // printable name, not a read past the table.
  EXPECT_STREQ(outcome_name(-1), "unknown");
  EXPECT_STREQ(outcome_name(OUTCOME_COUNT), "unknown");
  // Lookup is exact, so a capital B is enough to miss. OUTCOME_COUNT doubles as the answer for a
  // name that is not known.
  EXPECT_EQ(outcome_named("Board error"), OUTCOME_COUNT);
}

TEST(FleetOutcome, ChildEnds) {
  struct Case {
    const char* name;
    const char* result;  // the result file's bytes; null: no file
    // A raw wait status made by W_EXITCODE(exit code, signal); one of the two is 0 in each row
    // that failed.
    int wait_status;
    outcome want;
    // The exit code, or 128 plus the signal for a child that a signal ended: SIGTERM is 15, so
    // 143; SIGKILL is 9, so 137.
    int status;
    std::string message;
    // The result's own seconds when they are a number, else the 750 ms passed to take_child_end,
    // so 0.75. It is -1 when veltrax never started, which the JSON line shows as null.
    double seconds;
    std::string line;  // the JSON line: kAsWritten, kMadeByFleet, or its exact text
  };
  // Neither marker is JSON, so neither can be mistaken for the exact text of a line.
  const std::string kAsWritten = "the result as written";
  const std::string kMadeByFleet = "the fleet's line of the board";
  const char* const kBoardError =
      R"({"board":"b","status":3,"outcome":"board error",)"
      R"("error":{"code":12,"message":"The ORVID board has returned an error"},)"
      R"("reply":{"status":"0x0023","message":"Power control is locked"},)"
      R"("where":{"line":4,"command":"SET_POWER"},"commands":2,"seconds":1.25,)"
      R"("tls":{"version":"TLSv1.3","cipher":"TLS_AES_256_GCM_SHA384"},"pin":"sha256//x",)"
      R"("trust":"pin","log":"L/b"})";
  // There is no reply here, so the error's own message is used, and the place names a column
  // instead of a command.
  const char* const kScriptError =
      R"({"board":"b","status":3,"outcome":"script error",)"
      R"("error":{"code":3,"message":"Premature end of file found in a command"},)"
      R"("where":{"line":9,"column":1},"seconds":0.5})";
  const std::string no_result = "veltrax ended with status ";
  // A result counts once it is an object with a known outcome, even if its other fields have wrong
  // types: these are passed over, so the message is empty and the seconds are the measured 0.75.
  // Otherwise the wait status decides: 0 is ok, 3 a board error, 255 a failed connection, 127 not
  // run, and another code such as 1 a crash. SIGTERM, SIGHUP and SIGINT mean interrupted; SIGKILL
  // and SIGSEGV mean crashed.
  const Case cases[] = {
      {"a result with a command's place", kBoardError, W_EXITCODE(3, 0), OUTCOME_BOARD_ERROR, 3,
       "0x0023 Power control is locked (line 4, command SET_POWER)", 1.25, kAsWritten},
      {"a board's words without a message",
       R"({"outcome":"board error","error":{"code":12,"message":"The ORVID board has returned )"
       R"(an error"},"reply":{"status":"0x0023","message":null},"where":{"line":4,"command":"X"}})",
       W_EXITCODE(3, 0), OUTCOME_BOARD_ERROR, 3, "0x0023 (line 4, command X)", 0.75, kAsWritten},
      {"a result with a column", kScriptError, W_EXITCODE(3, 0), OUTCOME_SCRIPT_ERROR, 3,
       "Premature end of file found in a command (line 9, column 1)", 0.5, kAsWritten},
      {"a result whose run ended by its signal",
       R"({"board":"b","status":143,"outcome":"interrupted","error":{"code":15,)"
       R"("message":"The run was interrupted"},"where":null,"seconds":2})",
       W_EXITCODE(0, SIGTERM), OUTCOME_INTERRUPTED, 143, "The run was interrupted", 2, kAsWritten},
      {"an ok result", R"({"board":"b","status":0,"outcome":"ok","error":null,"seconds":0.125})",
       W_EXITCODE(0, 0), OUTCOME_OK, 0, "", 0.125, kAsWritten},
      {"no result, status 0", nullptr, W_EXITCODE(0, 0), OUTCOME_OK, 0, "", 0.75,
       R"({"board":"b","status":0,"outcome":"ok","error":null,"reply":null,"where":null,"commands":null,"sent":null,)"
       R"("seconds":0.75,"tls":null,"pin":null,"trust":null,"log":"L/b"})"},
      {"no result, status 3", nullptr, W_EXITCODE(3, 0), OUTCOME_BOARD_ERROR, 3,
       no_result + "3 and left no result", 0.75,
       R"({"board":"b","status":3,"outcome":"board error","error":{"code":null,"message":)"
       R"("veltrax ended with status 3 and left no result"},"reply":null,"where":null,"commands":null,"sent":null,)"
       R"("seconds":0.75,"tls":null,"pin":null,"trust":null,"log":"L/b"})"},
      {"no result, status 255", nullptr, W_EXITCODE(255, 0), OUTCOME_CONNECTION_FAILED, 255,
       no_result + "255 and left no result", 0.75, kMadeByFleet},
      {"no result, status 127: veltrax could not be run", nullptr, W_EXITCODE(127, 0),
       OUTCOME_NOT_RUN, 127, "veltrax could not be started", -1,
       R"({"board":"b","status":127,"outcome":"not run","error":{"code":null,"message":)"
       R"("veltrax could not be started"},"reply":null,"where":null,"commands":0,"sent":0,"seconds":null,"tls":null,)"
       R"("pin":null,"trust":null,"log":null})"},
      {"no result, a status the tool gives for no run", nullptr, W_EXITCODE(1, 0), OUTCOME_CRASHED,
       1, no_result + "1 and left no result", 0.75, kMadeByFleet},
      {"ended by SIGTERM", nullptr, W_EXITCODE(0, SIGTERM), OUTCOME_INTERRUPTED, 143,
       "ended by SIGTERM", 0.75, kMadeByFleet},
      {"ended by SIGHUP", nullptr, W_EXITCODE(0, SIGHUP), OUTCOME_INTERRUPTED, 129,
       "ended by SIGHUP", 0.75, kMadeByFleet},
      {"ended by SIGINT", nullptr, W_EXITCODE(0, SIGINT), OUTCOME_INTERRUPTED, 130,
       "ended by SIGINT", 0.75, kMadeByFleet},
      {"killed", nullptr, W_EXITCODE(0, SIGKILL), OUTCOME_CRASHED, 137, "ended by SIGKILL", 0.75,
       R"({"board":"b","status":137,"outcome":"crashed","error":{"code":null,"message":)"
       R"("ended by SIGKILL"},"reply":null,"where":null,"commands":null,"sent":null,"seconds":0.75,"tls":null,)"
       R"("pin":null,"trust":null,"log":"L/b"})"},
      {"a segmentation fault", nullptr, W_EXITCODE(0, SIGSEGV), OUTCOME_CRASHED, 139,
       "ended by SIGSEGV", 0.75, kMadeByFleet},
      {"half a result", R"({"board":"b","status":0,"outc)", W_EXITCODE(0, SIGKILL), OUTCOME_CRASHED,
       137, "ended by SIGKILL", 0.75, kMadeByFleet},
      {"a result of an outcome the fleet does not know", R"({"outcome":"fine"})", W_EXITCODE(0, 0),
       OUTCOME_OK, 0, "", 0.75, kMadeByFleet},
      {"a result that is no object", R"(["ok"])", W_EXITCODE(3, 0), OUTCOME_BOARD_ERROR, 3,
       no_result + "3 and left no result", 0.75, kMadeByFleet},
      {"a result whose fields have other types",
       R"({"outcome":"timed out","error":{"message":16},"where":{"line":"4"},"seconds":"1"})",
       W_EXITCODE(3, 0), OUTCOME_TIMED_OUT, 3, "", 0.75, kAsWritten},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fleet_state();
    // Together with the board name "b" this gives the "log":"L/b" of the expected lines.
    log_dir = "L";
    std::string path = dir.file("result");
    // The rows share one path, so the file of the row before must go; otherwise a row without a
    // result would read its neighbour's. On the first row there is nothing to remove, and that
    // failure does not matter.
    std::remove(path.c_str());
    if (c.result != nullptr) write_file(path, c.result);
    fleet_board b;
    b.name = "b";
    result_line line;
    take_child_end(&b, path.c_str(), c.wait_status, 750, &line);
    EXPECT_EQ(b.result, c.want);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.message, c.message);
    // Exact comparison of doubles works because fractions such as 0.75 and 0.125 have an exact
    // binary form; a new row with 0.1 might not compare equal.
    EXPECT_EQ(b.seconds, c.seconds);
    // Both sides of a result kept as written are parsed and dumped, so spacing does not count. For
    // a line made by the fleet, the check shows only that the line agrees with the fields of b,
    // which the checks above have compared with the row; the rows with exact text fix the format
    // itself.
    if (c.line == kAsWritten)
      EXPECT_EQ(dumped(line), dumped(result_line::parse(c.result)));
    else if (c.line == kMadeByFleet)
      EXPECT_EQ(dumped(line), dumped(fleet_made_line(b)));
    else
      EXPECT_EQ(dumped(line), c.line);
  }
}

// The lines of boards that no child's result describes.
TEST(FleetOutcome, LinesTheFleetMakes) {
  reset_fleet_state();
  // Set although the first two boards have a null log: they never ran, so no log path may be
  // named. Only the crashed board shows "logs/" and its name.
  log_dir = "logs";
  // Status and seconds keep their defaults, which must come out as null. Commands and sent are 0,
  // not null, because it is certain that a board that was not played got no command.
  fleet_board refused;
  refused.name = "a/b";
  refused.result = OUTCOME_REFUSED;
  refused.message = "cannot name a log file";
  EXPECT_EQ(
      dumped(fleet_made_line(refused)),
      R"({"board":"a/b","status":null,"outcome":"refused","error":{"code":null,)"
      R"("message":"cannot name a log file"},"reply":null,"where":null,"commands":0,"sent":0,"seconds":null,)"
      R"("tls":null,"pin":null,"trust":null,"log":null})");
  // The result is left unset on purpose: a new fleet_board must already count as "not run".
  fleet_board not_run;
  not_run.name = "10.0.0.9";
  not_run.message = "not started: the run was interrupted";
  EXPECT_EQ(
      dumped(fleet_made_line(not_run)),
      R"({"board":"10.0.0.9","status":null,"outcome":"not run","error":{"code":null,)"
      R"("message":"not started: the run was interrupted"},"reply":null,"where":null,"commands":0,"sent":0,)"
      R"("seconds":null,"tls":null,"pin":null,"trust":null,"log":null})");
  // Seconds to the millisecond; bytes that are not UTF-8 replaced.
  fleet_board crashed;
  // The byte 0xff is never valid in UTF-8. It becomes U+FFFD, the bytes EF BF BD, both in the
  // board field and in the log path built from the name.
  crashed.name = "b\xff";
  crashed.result = OUTCOME_CRASHED;
  // 128 + 11 for SIGSEGV. This board did run, so its commands and sent are null: how far it got is
  // not known.
  crashed.status = 139;
  // Rounded, not cut: 1.23456 becomes 1.235, where cutting would give 1.234.
  crashed.seconds = 1.23456;
  crashed.message = "ended by SIGSEGV";
  EXPECT_EQ(dumped(fleet_made_line(crashed)),
            "{\"board\":\"b\xef\xbf\xbd\",\"status\":139,\"outcome\":\"crashed\",\"error\":"
            "{\"code\":null,\"message\":\"ended by "
            "SIGSEGV\"},\"reply\":null,\"where\":null,\"commands\":null,\"sent\":null,"
            "\"seconds\":1.235,\"tls\":null,\"pin\":null,\"trust\":null,"
            "\"log\":\"logs/b\xef\xbf\xbd\"}");
}

}  // namespace
