// The fleet's command line and the time-outs it takes from the environment,
// read in the process: the settings each accepted line gives, and the exact
// message and status of each refused one.
#include "args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fleet.h"

namespace {

// The settings a command line gives, in the order the table names them.
struct Settings {
  // Rows of the test table, kDefaults and current() all fill this struct by position, so a field
  // added or moved here must be added or moved there in the same place. Neighbours of one type,
  // such as max_failures and max_percent, would swap without a compile error.
  int jobs;
  std::string logs;
  std::string json;    // empty: none
  std::string failed;  // empty: none
  std::string connect;
  std::string reply;
  int retries;
  // Milliseconds, though the option takes seconds: --retry-delay=0.25 is expected as 250.
  long long delay_ms;
  progress_mode progress;
  // The fields from here on have initialisers, so a row may stop after progress and still expect
  // these options to be off or empty. kDefaults does this.
  std::string values = "";      // empty: none
  std::string values_dir = "";  // empty: none
  bool check = false;
  int canary = 0;
  // The one option --max-failures fills either this field or the next: "5" gives 5 and 0, "100%"
  // gives 0 and 100.
  int max_failures = 0;
  int max_percent = 0;
  // Thousandths of a board a second: --rate=0.5 is 500, and --rate=1000000 is 1000000000.
  long long rate_milli = 0;
  std::string unreached = "";  // empty: none
  std::string resume = "";     // empty: none
};

// The settings are globals that fleet_args() fills, so a test resets them with SetUp(), calls
// parse(), then compares the globals, out and err with what it wants. parse() itself resets
// nothing: a test that reads several command lines calls SetUp() between them wherever leftovers
// of the last one would matter.
class FleetArgsTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fleet_state();
    // Variables set in the shell that runs the tests would otherwise replace the default time-outs
    // that most rows expect.
    unsetenv("VELTRAX_CONNECT_TIMEOUT");
    unsetenv("VELTRAX_REPLY_TIMEOUT");
  }
  // The same reset afterwards drops the variables that the time-out test sets, and the settings
  // that point into this fixture's arguments before those strings are destroyed.
  void TearDown() override { SetUp(); }

  // Reads argv (the program's name first); stdout and stderr are kept. The
  // settings point into the arguments, as into a real argv: they are kept
  // until the next call.
  int parse(const std::vector<std::string>& args) {
    arguments = args;
    arguments.insert(arguments.begin(), "veltrax-fleet");
    std::vector<char*> argv;
    // Pointers are taken after the program's name has been inserted, because inserting moves the
    // strings and would leave earlier pointers stale.
    for (std::string& a : arguments) argv.push_back(a.data());
    // As in a real argv, a null pointer follows the last argument. It is not counted, hence the
    // size less one in the call below: {"b", "s"} gives a count of 3.
    argv.push_back(nullptr);
    // The capture spans the call alone, so that googletest's own failure messages are not
    // swallowed. Both captures must be ended before the next parse(), since googletest allows one
    // capture of a stream at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = fleet_args(static_cast<int>(argv.size() - 1), argv.data());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  }

  // Copies the globals into strings, so that rows can be compared by text. A path that was not
  // given is a null pointer, from which a std::string must not be built; it becomes "". A row
  // therefore cannot tell an option left out from one given as empty.
  static Settings current() {
    return {fleet_jobs,
            log_dir,
            json_path ? json_path : "",
            failed_path ? failed_path : "",
            connect_timeout,
            reply_timeout,
            fleet_retries,
            retry_delay_ms,
            progress,
            values_path ? values_path : "",
            values_dir,
            check_only,
            canary_count,
            max_failures,
            max_failures_percent,
            start_rate_milli,
            unreached_path ? unreached_path : "",
            resume_path ? resume_path : ""};
  }

  std::vector<std::string> arguments;
  std::string out;
  std::string err;
};

// EXPECT rather than ASSERT, so one run reports each field that differs. A new field of Settings
// needs its own line here, or a wrong value in it goes unnoticed.
void expect_settings(const Settings& got, const Settings& want) {
  EXPECT_EQ(got.jobs, want.jobs);
  EXPECT_EQ(got.logs, want.logs);
  EXPECT_EQ(got.json, want.json);
  EXPECT_EQ(got.failed, want.failed);
  EXPECT_EQ(got.connect, want.connect);
  EXPECT_EQ(got.reply, want.reply);
  EXPECT_EQ(got.retries, want.retries);
  EXPECT_EQ(got.delay_ms, want.delay_ms);
  EXPECT_EQ(got.progress, want.progress);
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.values_dir, want.values_dir);
  EXPECT_EQ(got.check, want.check);
  EXPECT_EQ(got.canary, want.canary);
  EXPECT_EQ(got.max_failures, want.max_failures);
  EXPECT_EQ(got.max_percent, want.max_percent);
  EXPECT_EQ(got.rate_milli, want.rate_milli);
  EXPECT_EQ(got.unreached, want.unreached);
  EXPECT_EQ(got.resume, want.resume);
}

// 64 jobs, no paths, 10 and 120 seconds kept as text, no retries, and a delay of 5000 ms. Rows
// that change one setting repeat the other values, so a new default has to be changed in those
// rows too.
const Settings kDefaults = {64, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO};

// --list-all turns the summary's grouping off; --logs names the run's
// directory, which is otherwise made at the start.
TEST_F(FleetArgsTest, ListAllAndLogs) {
  EXPECT_EQ(parse({"b", "s"}), FLEET_CONTINUE);
  EXPECT_FALSE(list_all);
  EXPECT_FALSE(logs_named);
  // Without this reset, a flag or directory left by the previous parse could pass for the result
  // of the next.
  SetUp();
  // The slashes at the end of "d//" are dropped, so the directory is expected as "d".
  EXPECT_EQ(parse({"--list-all", "--logs=d//", "b", "s"}), FLEET_CONTINUE);
  EXPECT_TRUE(list_all);
  EXPECT_TRUE(logs_named);
  EXPECT_EQ(log_dir, "d");
  SetUp();
  // A flag refuses even a value that sounds like agreement. Only the status is looked at here; the
  // wording is covered by the --check=yes row of the refused lines.
  EXPECT_EQ(parse({"--list-all=yes", "b", "s"}), FLEET_USAGE);
}

TEST_F(FleetArgsTest, AcceptedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The whole state is compared, so a row also shows that its options leave the other settings
    // at their defaults.
    Settings want;
  };
  // Some wants are not what was typed. 1.0625 seconds is 1062.5 ms and rounds up to 1063. "/x/"
  // and "per-board//" lose their closing slashes. In the last row --max-failures=1% is followed by
  // --max-failures=1, which must leave a count of 1 and a per cent of 0: the later form clears the
  // earlier one. Both ends of a range are tried as well, such as 1 and 65535 for --jobs.
  const Case cases[] = {
      {"operands only", {"b", "s"}, kDefaults},
      {"every option, long with =",
       {"--jobs=8", "--logs=L", "--json=j.json", "--failed=f.txt", "--connect-timeout=2.5",
        "--reply-timeout=0", "--retries=3", "--retry-delay=0.25", "--progress=never", "b", "s"},
       {8, "L", "j.json", "f.txt", "2.5", "0", 3, 250, PROGRESS_NEVER}},
      {"values as the next argument",
       {"--jobs", "1", "--logs", "/x/", "--progress", "always", "b", "s"},
       {1, "/x", "", "", "10", "120", 0, 5000, PROGRESS_ALWAYS}},
      {"short -j, joined and apart",
       {"-j4", "b", "-j", "65535", "s"},
       {65535, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO}},
      {"options after the operands",
       {"b", "s", "--retries", "100"},
       {64, "", "", "", "10", "120", 100, 5000, PROGRESS_AUTO}},
      {"a unique prefix of a long option",
       {"--conn=7", "--retry-d=1.0625", "b", "s"},
       {64, "", "", "", "7", "120", 0, 1063, PROGRESS_AUTO}},
      {"the last of a repeated option wins",
       {"-j", "2", "--jobs", "3", "b", "s"},
       {3, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO}},
      {"-- ends the options", {"--", "-b", "s"}, kDefaults},
      {"the values and the check",
       {"--values=v.txt", "--values-dir", "per-board//", "--check", "b", "s"},
       {64, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO, "v.txt", "per-board", true}},
      {"the roll-out's limits, a count of failures",
       {"--canary=3", "--max-failures=5", "--rate=0.5", "--unreached=u.txt", "--resume=r.json", "b",
        "s"},
       {64, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO, "", "", false, 3, 5, 0, 500, "u.txt",
        "r.json"}},
      {"a per cent of failures, the widest values",
       {"--canary=0", "--max-failures=100%", "--rate=1000000", "b", "s"},
       {64, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO, "", "", false, 0, 0, 100, 1000000000}},
      {"the smallest values",
       {"--max-failures=1%", "--rate=0.001", "--max-failures=1", "b", "s"},
       {64, "", "", "", "10", "120", 0, 5000, PROGRESS_AUTO, "", "", false, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows run inside one test, so googletest calls SetUp() by itself just once; without this
    // call a row would start from the settings of the row before.
    SetUp();
    EXPECT_EQ(parse(c.args), FLEET_CONTINUE);
    // An accepted line must be silent on stderr, so a stray warning fails the row too.
    EXPECT_EQ(err, "");
    expect_settings(current(), c.want);
  }
  // The operands land where they belong.
  SetUp();
  // Settings has no field for the operands, so they are checked apart. After "--" the first one
  // may begin with a dash, and "-b" must arrive as the boards path rather than be refused as an
  // option.
  parse({"--", "-b", "s"});
  // These are C strings: EXPECT_EQ would compare addresses, not text. They point into arguments,
  // so they must be read before another parse().
  EXPECT_STREQ(boards_path, "-b");
  EXPECT_STREQ(script_path, "s");
}

TEST_F(FleetArgsTest, RefusedCommandLines) {
  const std::string try_help = "Try 'veltrax-fleet --help' for more information.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // before the line pointing to --help
  };
  // Apart from the rows about operands, each line carries a valid "b" and "s", so that the option
  // alone can be the reason for the refusal. Values just outside a range stand against those
  // accepted above: 0 and 65536 for --jobs, 101 for --retries. "--re" could begin --reply-timeout,
  // --retries, --retry-delay or --resume, and is reported as unknown with its value, '--re=1'.
  // Messages quote the value as typed, blank included, as in ' 4'.
  const Case cases[] = {
      {"nothing", {}, "missing BOARDS and SCRIPT"},
      {"no script", {"b"}, "missing SCRIPT"},
      {"a third operand", {"b", "s", "t"}, "unexpected argument 't'"},
      {"unknown long option", {"--bogus", "b", "s"}, "unknown option '--bogus'"},
      {"unknown short option", {"-x", "b", "s"}, "unknown option '-x'"},
      {"a value for an option that takes none",
       {"--check=yes", "b", "s"},
       "option '--check' takes no value"},
      {"a value for --help", {"--help=x", "b", "s"}, "option '--help' takes no value"},
      {"--values empty", {"--values=", "b", "s"}, "--values wants a values file, not ''"},
      {"--values-dir empty", {"--values-dir=", "b", "s"}, "--values-dir wants a directory, not ''"},
      {"an ambiguous prefix", {"--re=1", "b", "s"}, "unknown option '--re=1'"},
      {"long option without its value", {"b", "s", "--jobs"}, "option '--jobs' needs a value"},
      {"short option without its value", {"b", "s", "-j"}, "option '-j' needs a value"},
      {"--jobs 0",
       {"--jobs", "0", "b", "s"},
       "--jobs wants a whole number from 1 to 65535, not '0'"},
      {"--jobs past its limit",
       {"--jobs=65536", "b", "s"},
       "--jobs wants a whole number from 1 to 65535, not '65536'"},
      {"--jobs negative",
       {"--jobs=-1", "b", "s"},
       "--jobs wants a whole number from 1 to 65535, not '-1'"},
      {"--jobs with a blank",
       {"--jobs= 4", "b", "s"},
       "--jobs wants a whole number from 1 to 65535, not ' 4'"},
      {"--retries past its limit",
       {"--retries=101", "b", "s"},
       "--retries wants a whole number from 0 to 100, not '101'"},
      {"--connect-timeout with a unit",
       {"--connect-timeout=5s", "b", "s"},
       "--connect-timeout wants a number of seconds (0: no limit), not '5s'"},
      {"--reply-timeout with an exponent",
       {"--reply-timeout=1e999", "b", "s"},
       "--reply-timeout wants a number of seconds (0: no limit), not '1e999'"},
      {"--reply-timeout empty",
       {"--reply-timeout=", "b", "s"},
       "--reply-timeout wants a number of seconds (0: no limit), not ''"},
      {"--connect-timeout negative",
       {"--connect-timeout=-1", "b", "s"},
       "--connect-timeout wants a number of seconds (0: no limit), not '-1'"},
      {"a point without digits after it",
       {"--connect-timeout=2.", "b", "s"},
       "--connect-timeout wants a number of seconds (0: no limit), not '2.'"},
      {"a point without digits before it",
       {"--connect-timeout=.5", "b", "s"},
       "--connect-timeout wants a number of seconds (0: no limit), not '.5'"},
      {"ten digits of seconds",
       {"--retry-delay=1234567890", "b", "s"},
       "--retry-delay wants a number of seconds, not '1234567890'"},
      {"--progress of another word",
       {"--progress=sometimes", "b", "s"},
       "--progress wants auto, always or never, not 'sometimes'"},
      {"--logs empty", {"--logs=", "b", "s"}, "--logs wants a directory, not ''"},
      {"--canary negative",
       {"--canary=-1", "b", "s"},
       "--canary wants a whole number from 0, not '-1'"},
      {"--canary of a word",
       {"--canary=all", "b", "s"},
       "--canary wants a whole number from 0, not 'all'"},
      {"--max-failures 0",
       {"--max-failures=0", "b", "s"},
       "--max-failures wants a whole number from 1, or a per cent from 1% to 100%, not '0'"},
      {"--max-failures 0%",
       {"--max-failures=0%", "b", "s"},
       "--max-failures wants a whole number from 1, or a per cent from 1% to 100%, not '0%'"},
      {"--max-failures past 100%",
       {"--max-failures=101%", "b", "s"},
       "--max-failures wants a whole number from 1, or a per cent from 1% to 100%, not '101%'"},
      {"--max-failures a fraction of a per cent",
       {"--max-failures=2.5%", "b", "s"},
       "--max-failures wants a whole number from 1, or a per cent from 1% to 100%, not '2.5%'"},
      {"--max-failures a per cent sign alone",
       {"--max-failures=%", "b", "s"},
       "--max-failures wants a whole number from 1, or a per cent from 1% to 100%, not '%'"},
      {"--rate 0",
       {"--rate=0", "b", "s"},
       "--rate wants a number of boards a second above 0, not '0'"},
      {"--rate 0.000",
       {"--rate=0.000", "b", "s"},
       "--rate wants a number of boards a second above 0, not '0.000'"},
      {"--rate negative",
       {"--rate=-2", "b", "s"},
       "--rate wants a number of boards a second above 0, not '-2'"},
      {"--rate with a unit",
       {"--rate=5/s", "b", "s"},
       "--rate wants a number of boards a second above 0, not '5/s'"},
      {"--rate empty",
       {"--rate=", "b", "s"},
       "--rate wants a number of boards a second above 0, not ''"},
      {"--resume empty", {"--resume=", "b", "s"}, "--resume wants a JSON-lines file, not ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(parse(c.args), FLEET_USAGE);
    // The complaint belongs on stderr; stdout stays empty for whatever reads the results.
    EXPECT_EQ(out, "");
    // The whole of stderr is compared, so a second complaint or a missing pointer to --help fails
    // the row.
    EXPECT_EQ(err, "veltrax-fleet: " + c.err + "\n" + try_help);
  }
}

TEST_F(FleetArgsTest, HelpAndVersionEndTheRunWithStatusZero) {
  // --help ends the reading where it stands: neither the bad --jobs=0 after it nor the missing
  // operands are reported.
  EXPECT_EQ(parse({"--help", "--jobs=0"}), FLEET_ALL_OK);
  EXPECT_EQ(out, fleet_usage_text);
  EXPECT_EQ(err, "");
  EXPECT_EQ(parse({"-V"}), FLEET_ALL_OK);
  EXPECT_EQ(out, "veltrax-fleet 1.0.0\n");
  EXPECT_EQ(err, "");
}

// A time-out comes from its option, else from the environment, else it is
// the fleet's default; a bad variable stops the fleet, naming it.
TEST_F(FleetArgsTest, TimeoutsFromOptionEnvironmentOrDefault) {
  struct Case {
    const char* name;
    // Null and "" are different cases: null leaves the variable unset and the default applies,
    // while "" sets it to an empty value, which is refused.
    const char* connect_env;  // null: unset
    const char* reply_env;
    std::vector<std::string> args;
    int status;
    // The time-outs are compared after a refusal as well. A bad connect variable leaves both
    // empty, while a bad reply variable leaves connect at "10": connect is settled first, and the
    // first bad variable stops the work.
    std::string connect;
    std::string reply;
    std::string err;
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr, {"b", "s"}, FLEET_CONTINUE, "10", "120", ""},
      {"the environment's", "3.5", "0", {"b", "s"}, FLEET_CONTINUE, "3.5", "0", ""},
      {"options over the environment",
       "3",
       "4",
       {"--connect-timeout=1", "--reply-timeout=2", "b", "s"},
       FLEET_CONTINUE,
       "1",
       "2",
       ""},
      {"a bad variable that an option overrides is not read",
       "abc",
       nullptr,
       {"--connect-timeout=1", "b", "s"},
       FLEET_CONTINUE,
       "1",
       "120",
       ""},
      {"a bad connect variable",
       "abc",
       nullptr,
       {"b", "s"},
       FLEET_USAGE,
       "",
       "",
       "veltrax-fleet: VELTRAX_CONNECT_TIMEOUT wants a number of seconds (0: no limit), not "
       "'abc'\n"},
      {"an empty reply variable",
       nullptr,
       "",
       {"b", "s"},
       FLEET_USAGE,
       "10",
       "",
       "veltrax-fleet: VELTRAX_REPLY_TIMEOUT wants a number of seconds (0: no limit), not ''\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // This has to follow SetUp(), which unsets both variables. The null check is needed because
    // setenv() must be given a string.
    if (c.connect_env != nullptr) setenv("VELTRAX_CONNECT_TIMEOUT", c.connect_env, 1);
    if (c.reply_env != nullptr) setenv("VELTRAX_REPLY_TIMEOUT", c.reply_env, 1);
    EXPECT_EQ(parse(c.args), c.status);
    // Here err is the complete text, and no line pointing to --help follows it, unlike a refused
    // command line.
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(connect_timeout, c.connect);
    EXPECT_EQ(reply_timeout, c.reply);
  }
}

}  // namespace
