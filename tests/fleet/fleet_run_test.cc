// The real veltrax-fleet with a stand-in veltrax beside it
// (stand_in_veltrax.sh), which plays each board as its name says: the summary, the JSON lines, the
// list to run again, the exit status, the jobs cap, the retries and the interruptions, each whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "fleet_runner.h"
#include "process.h"

namespace {

using json = nlohmann::ordered_json;

// The summary's first line holds the run's wall time: it is left out of the
// comparison, and only there.
std::string without_wall_time(const std::string& summary) {
  static const std::regex wall_time("^([0-9]+ boards? in )[0-9]+\\.[0-9]( s)");
  return std::regex_replace(summary, wall_time, "$1T$2", std::regex_constants::format_first_only);
}

class FleetRunTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(dir.file("calls"));
    std::filesystem::create_directories(dir.file("tmp"));
    std::filesystem::copy_file(VELTRAX_FLEET_BIN, fleet_bin());
    std::filesystem::copy_file(STAND_IN_VELTRAX, dir.file("bin/veltrax"));
    write_file(dir.file("script.xml"), "<LOGIN/>\n<END_QUARN/>\n");
  }

  std::string fleet_bin() const { return dir.file("bin/veltrax-fleet"); }

  RunOptions options() const {
    RunOptions opts;
    opts.cwd = dir.path();
    // The stand-in plays each board under the fork engine too.
    opts.env = {{"TMPDIR", dir.file("tmp")},
                {"FLEET_TEST_CALLS", dir.file("calls")},
                {"VELTRAX_FORK_STAND_IN", "1"}};
    return opts;
  }

  // Runs the fleet over a BOARDS file of the given lines.
  RunResult fleet(const std::string& board_lines, std::vector<std::string> args) {
    write_file(dir.file("boards"), board_lines);
    args.insert(args.end(), {"boards", "script.xml"});
    return run_binary(fleet_bin(), args, options());
  }

  // The JSON lines, parsed, by board name and in the order written.
  std::vector<json> json_lines(const std::string& name = "out.json") {
    std::vector<json> lines;
    for (const std::string& line : lines_of(read_file(dir.file(name)))) {
      lines.push_back(json::parse(line, nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << line;
    }
    return lines;
  }

  std::string calls(const std::string& board) { return read_file(dir.file("calls/" + board)); }

  // What the stand-in records of the child started for board with its log in
  // log_dir (ending in '/'): its command line, the fleet's time-outs, no
  // console, its result in a private directory under the test's TMPDIR, then
  // extra lines, and a process group of its own.
  std::string started_as(const std::string& board, const std::string& log_dir,
                         const std::string& timeouts = "10 120", const std::string& extra = "") {
    return "args: -s " + board + " -f script.xml -l " + log_dir + board +
           "\ntimeouts: " + timeouts +
           "\nstreams: /dev/null /dev/null /dev/null\nresults: " + dir.file("tmp") + " 700\n" +
           extra + "group: own\n";
  }

  // The directory of the newest run made without --logs, as its boards' logs
  // name it, with its '/'.
  std::string latest_run() const {
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(dir.file("veltrax-runs/latest"), ec);
    EXPECT_FALSE(ec) << ec.message();
    return "./veltrax-runs/" + to.string() + "/";
  }

  ScopedTempDir dir;
};

// The line of a board as the stand-in writes it.
json stand_in_line(const std::string& board, int status, const char* outcome, json error,
                   json where, double seconds, const std::string& logs) {
  return {{"board", board}, {"status", status}, {"outcome", outcome}, {"error", error},
          {"where", where}, {"commands", 1},    {"seconds", seconds}, {"tls", nullptr},
          {"pin", nullptr}, {"trust", nullptr}, {"log", logs + board}};
}

// A line the fleet writes itself; seconds null for a board that never ran.
json fleet_line(const std::string& board, json status, const char* outcome,
                const std::string& message, json seconds, bool ran, const std::string& logs = "") {
  return {{"board", board},
          {"status", status},
          {"outcome", outcome},
          {"error", {{"code", nullptr}, {"message", message}}},
          {"reply", nullptr},
          {"where", nullptr},
          {"commands", ran ? json() : json(0)},
          {"sent", ran ? json() : json(0)},
          {"seconds", seconds},
          {"tls", nullptr},
          {"pin", nullptr},
          {"trust", nullptr},
          {"log", ran ? json(logs + board) : json()}};
}

TEST_F(FleetRunTest, MixedOutcomes) {
  RunResult r = fleet(
      "# the rack\nok-1\nrefuses-2\ndown-3\ncrash-4\nquiet-5\nbad/name\nOK-1:443\nok-6\nok-7\n",
      {"--jobs", "2", "--json", "out.json", "--failed", "failed.txt", "--progress=never"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:7: refused 'bad/name': cannot name a log file\n"
            "veltrax-fleet: boards:8: skipped 'OK-1:443': the same board as 'ok-1' on line 2\n");
  EXPECT_EQ(without_wall_time(r.out),
            "8 boards in T s: 3 ok, 5 failed\n"
            "  3 ok\n"
            "  2 board error\n"
            "  1 connection failed\n"
            "  1 crashed\n"
            "  1 refused\n"
            "  1 duplicate\n"
            "\n"
            "board error:\n"
            "  1  The ORVID board has returned an error (line 2, command SET_POWER)\n"
            "     refuses-2\n"
            "  1  veltrax ended with status 3 and left no result\n"
            "     quiet-5\n"
            "connection failed:\n"
            "  1  Connection refused\n"
            "     down-3\n"
            "crashed:\n"
            "  1  ended by SIGSEGV\n"
            "     crash-4\n"
            "refused:\n"
            "  1  cannot name a log file\n"
            "     bad/name\n"
            "\n"
            "slowest:\n"
            "  2.50 s  refuses-2\n"
            "  1.50 s  ok-1\n"
            "  1.50 s  ok-6\n"
            "  1.50 s  ok-7\n"
            "  0.75 s  down-3\n");
  // The refused line cannot be played again: it is in no list.
  EXPECT_EQ(read_file(dir.file("failed.txt")), "refuses-2\ndown-3\ncrash-4\nquiet-5\n");
  const std::string logs = latest_run();

  // One line per board, none for the duplicate; the refusal first, as it is
  // known first.
  std::vector<json> lines = json_lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], fleet_line("bad/name", nullptr, "refused", "cannot name a log file", nullptr,
                                 false, logs));
  std::map<std::string, json> played;
  for (size_t i = 1; i < lines.size(); i++) {
    // The fleet times a child that left no result itself.
    if (lines[i]["commands"].is_null()) {
      EXPECT_TRUE(lines[i]["seconds"].is_number());
      lines[i]["seconds"] = nullptr;
    }
    played[lines[i]["board"]] = lines[i];
  }
  json board_error = {{"code", 12}, {"message", "The ORVID board has returned an error"}};
  json refused = {{"code", nullptr}, {"message", "Connection refused"}};
  std::map<std::string, json> want = {
      {"ok-1", stand_in_line("ok-1", 0, "ok", nullptr, nullptr, 1.5, logs)},
      {"refuses-2", stand_in_line("refuses-2", 3, "board error", board_error,
                                  {{"line", 2}, {"command", "SET_POWER"}}, 2.5, logs)},
      {"down-3", stand_in_line("down-3", 255, "connection failed", refused, nullptr, 0.75, logs)},
      {"crash-4", fleet_line("crash-4", 139, "crashed", "ended by SIGSEGV", nullptr, true, logs)},
      {"quiet-5",
       fleet_line("quiet-5", 3, "board error", "veltrax ended with status 3 and left no result",
                  nullptr, true, logs)},
      {"ok-6", stand_in_line("ok-6", 0, "ok", nullptr, nullptr, 1.5, logs)},
      {"ok-7", stand_in_line("ok-7", 0, "ok", nullptr, nullptr, 1.5, logs)},
  };
  for (auto& [board, line] : want) {
    SCOPED_TRACE(board);
    EXPECT_EQ(played[board], line);
  }
  EXPECT_EQ(played.size(), want.size());

  // How each child was started: its command line, the fleet's time-outs, no
  // console, a private directory for its result, a process group of its own.
  EXPECT_EQ(calls("ok-1"), started_as("ok-1", latest_run()));
  for (const std::string& made : {std::string("veltrax-runs"), latest_run()}) {
    SCOPED_TRACE(made);
    struct stat st;
    ASSERT_EQ(stat(dir.file(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The private directory of the results is gone at the end.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

// Ranges expand into boards of their line; a later spelling of a board
// listed before is skipped, with no failure; a line whose range cannot be
// read is refused, status 3, and goes into no list.
TEST_F(FleetRunTest, RangesAndDuplicates) {
  RunResult r =
      fleet("ok-[1-3]\nok-[02-03]\nOK-2\n\nok-3:443\n",
            {"--list-all", "--json", "out.json", "--failed", "failed.txt", "--progress=never"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:3: skipped 'OK-2': the same board as 'ok-2' on line 1\n"
            "veltrax-fleet: boards:5: skipped 'ok-3:443': the same board as 'ok-3' on line 1\n");
  EXPECT_EQ(without_wall_time(r.out),
            "5 boards in T s: 5 ok, 0 failed\n"
            "  5 ok\n"
            "  2 duplicate\n"
            "\n"
            "slowest:\n"
            "  1.50 s  ok-1\n"
            "  1.50 s  ok-2\n"
            "  1.50 s  ok-3\n"
            "  1.50 s  ok-02\n"
            "  1.50 s  ok-03\n");
  EXPECT_EQ(read_file(dir.file("failed.txt")), "");
  std::vector<std::string> played;
  for (const json& line : json_lines()) played.push_back(line["board"]);
  std::sort(played.begin(), played.end());
  EXPECT_EQ(played, (std::vector<std::string>{"ok-02", "ok-03", "ok-1", "ok-2", "ok-3"}));
  EXPECT_FALSE(file_exists(dir.file("calls/OK-2")));
  EXPECT_EQ(calls("ok-2"), started_as("ok-2", latest_run()));

  r = fleet("ok-[1-2]\nok-[3-1]\n", {"--list-all", "--json", "out.json", "--failed", "failed.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:2: refused 'ok-[3-1]': descending range '3-1' in '[3-1]'\n");
  EXPECT_EQ(without_wall_time(r.out.substr(0, r.out.find("\nslowest:\n") + 1)),
            "3 boards in T s: 2 ok, 1 failed\n"
            "  2 ok\n"
            "  1 refused\n"
            "\n"
            "refused:\n"
            "  ok-[3-1]  descending range '3-1' in '[3-1]'\n\n");
  EXPECT_EQ(read_file(dir.file("failed.txt")), "");
  std::vector<json> lines = json_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            fleet_line("ok-[3-1]", nullptr, "refused", "descending range '3-1' in '[3-1]'", nullptr,
                       false, latest_run()));
}

// A logs directory that group or others can write, or that another user
// owns, stops the fleet at its start, naming it: no board is played.
TEST_F(FleetRunTest, LooseLogsDirectoryRefused) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> args;
    int mode;
    bool foreign;
  };
  const Case cases[] = {
      {"--logs, group can write", "loose", {"--logs=loose"}, 0770, false},
      {"the runs' root, others can write", "veltrax-runs", {}, 0757, false},
      {"--logs, another user's", "theirs", {"--logs=theirs"}, 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("veltrax-runs"));
    std::filesystem::create_directories(dir.file(c.path));
    chmod(dir.file(c.path).c_str(), static_cast<mode_t>(c.mode));
    if (c.foreign) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
      ASSERT_EQ(chown(dir.file(c.path).c_str(), 65534, 65534), 0);
    }
    RunResult r = fleet("ok-1\n", c.args);
    EXPECT_EQ(r.status, 2);
    std::string shown = c.args.empty() ? "./veltrax-runs" : c.path;
    EXPECT_EQ(r.err,
              "veltrax-fleet: the log directory '" + shown + "' " +
                  (c.foreign ? "belongs to another user" : "can be written by group or others") +
                  ": refused\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("calls/ok-1")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file(c.path)));
  }
}

// A refused line is listed on standard error escaped, as the summary shows
// it, and goes into no list of boards to play again: its bytes (a NUL, a
// screen-clearing escape) are written nowhere as they stand.
TEST_F(FleetRunTest, RefusedLinesGoIntoNoList) {
  RunResult r =
      fleet(std::string("ok-1\ndown-2\nbad\0name\nc\x1b[2Jd\nok-[1-\n", 35),
            {"--list-all", "--failed=failed.txt", "--unreached=unreached.txt", "--progress=never"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:3: refused 'bad\\x00name': cannot name a log file\n"
            "veltrax-fleet: boards:4: refused 'c\\x1b[2Jd': holds a control character\n"
            "veltrax-fleet: boards:5: refused 'ok-[1-': unclosed range '[1-'\n");
  EXPECT_NE(r.out.find("refused:\n"
                       "  bad\\x00name  cannot name a log file\n"
                       "  c\\x1b[2Jd    holds a control character\n"
                       "  ok-[1-       unclosed range '[1-'\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dir.file("failed.txt")), "down-2\n");
  // The stand-in's results count nothing sent, so its boards may all have
  // been reached: only the refused lines could be in this list.
  EXPECT_EQ(read_file(dir.file("unreached.txt")), "");
}

TEST_F(FleetRunTest, EveryBoardSucceeds) {
  RunResult r = fleet("ok-1\nok-2\n", {"--logs", "L/M/", "--json=out.json", "--failed=f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_wall_time(r.out),
            "2 boards in T s: 2 ok, 0 failed\n"
            "  2 ok\n"
            "\n"
            "slowest:\n"
            "  1.50 s  ok-1\n"
            "  1.50 s  ok-2\n");
  EXPECT_EQ(read_file(dir.file("f")), "");
  EXPECT_EQ(calls("ok-2"), started_as("ok-2", "L/M/"));
  EXPECT_EQ(json_lines().size(), 2u);
}

// The time-outs reach each child: an option over the environment over the
// fleet's default.
TEST_F(FleetRunTest, TimeoutsReachEveryChild) {
  RunOptions opts = options();
  opts.env.push_back({"VELTRAX_CONNECT_TIMEOUT", "2.5"});
  opts.env.push_back({"VELTRAX_REPLY_TIMEOUT", "30"});
  // A result asked for by the fleet's caller goes nowhere: each child's is
  // the fleet's own.
  opts.env.push_back({"VELTRAX_RESULT", dir.file("elsewhere")});
  write_file(dir.file("boards"), "ok-1\n");
  RunResult r = run_binary(fleet_bin(), {"--reply-timeout=0", "boards", "script.xml"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls("ok-1"), started_as("ok-1", latest_run(), "2.5 0"));
  EXPECT_FALSE(file_exists(dir.file("elsewhere")));
}

// A values file readable by its owner only.
void write_values(const std::string& path, const std::string& text) {
  write_file(path, text);
  chmod(path.c_str(), 0600);
}

// The values the fleet reads reach each child in its environment alone:
// VELTRAX_VALUES' sources, the --values file over them, a board's own file
// over both; a board's file refused refuses that board; without the options
// the environment passes through as it is.
TEST_F(FleetRunTest, ValuesReachEachChildInItsEnvironment) {
  write_values(dir.file("common"), "USER=admin\nPW=common-pw\n");
  std::filesystem::create_directories(dir.file("own"));
  write_values(dir.file("own/ok-2"), "PW=own-pw\nEXTRA=x y\n");
  write_file(dir.file("own/ok-3"), "PW=open\n");
  chmod(dir.file("own/ok-3").c_str(), 0644);
  RunOptions opts = options();
  opts.env.insert(
      opts.env.end(),
      {{"VELTRAX_VALUES", "env"}, {"VELTRAX_VALUE_USER", "from-env"}, {"VELTRAX_VALUE_SITE", "a"}});
  write_file(dir.file("boards"), "ok-1\nok-2\nok-3\n");
  RunResult r = run_binary(
      fleet_bin(),
      {"--values=common", "--values-dir=own/", "--json=out.json", "boards", "script.xml"}, opts);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:3: refused 'ok-3': Permissions 0644 for values file "
            "'own/ok-3' are too open: it must not be accessible by group or others\n");
  EXPECT_EQ(calls("ok-1"), started_as("ok-1", latest_run(), "10 120",
                                      "values: VELTRAX_VALUES=env VELTRAX_VALUE_PW=common-pw "
                                      "VELTRAX_VALUE_SITE=a VELTRAX_VALUE_USER=admin\n"));
  EXPECT_EQ(calls("ok-2").substr(calls("ok-2").find("values: ")),
            "values: VELTRAX_VALUES=env VELTRAX_VALUE_EXTRA=x y VELTRAX_VALUE_PW=own-pw "
            "VELTRAX_VALUE_SITE=a VELTRAX_VALUE_USER=admin\n"
            "group: own\n");
  EXPECT_FALSE(file_exists(dir.file("calls/ok-3")));
  std::vector<json> lines = json_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["outcome"], "refused");
  EXPECT_EQ(lines[0]["board"], "ok-3");
  // Nothing the fleet wrote holds a value: its private directory is gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));

  // Without --values or --values-dir each child reads VELTRAX_VALUES itself.
  write_file(dir.file("boards"), "ok-4\n");
  r = run_binary(fleet_bin(), {"boards", "script.xml"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls("ok-4").substr(calls("ok-4").find("values: ")),
            "values: VELTRAX_VALUES=env VELTRAX_VALUE_SITE=a VELTRAX_VALUE_USER=from-env\n"
            "group: own\n");
}

// The list of failed boards plays again, once the fault is gone.
TEST_F(FleetRunTest, FailedListRunsAgainToSuccess) {
  RunResult first = fleet("ok-1\ndown-2\nok-3\ndown-4\n", {"--failed", "again"});
  EXPECT_EQ(first.status, 3);
  EXPECT_EQ(read_file(dir.file("again")), "down-2\ndown-4\n");
  write_file(dir.file("calls/fixed"), "");
  RunResult second =
      run_binary(fleet_bin(), {"--failed", "again2", "again", "script.xml"}, options());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(without_wall_time(second.out),
            "2 boards in T s: 2 ok, 0 failed\n"
            "  2 ok\n"
            "\n"
            "slowest:\n"
            "  1.50 s  down-2\n"
            "  1.50 s  down-4\n");
  EXPECT_EQ(read_file(dir.file("again2")), "");
  // The boards that succeeded the first time were played once only.
  EXPECT_EQ(calls("ok-1").find("args:", 1), std::string::npos);
}

// Only a connection that could not be made is tried again, up to --retries
// times: a board that answered is never played twice.
TEST_F(FleetRunTest, RetriesOnlyConnectionsThatFailed) {
  RunResult r = fleet("flaky-1\nrefuses-2\n",
                      {"--list-all", "--retries=2", "--retry-delay=0.1", "--json=out.json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(dir.file("calls/flaky-1.tries")), "try\ntry\ntry\n");
  EXPECT_EQ(calls("refuses-2").find("args:", 1), std::string::npos);
  std::vector<json> lines = json_lines();
  ASSERT_EQ(lines.size(), 2u);
  std::map<std::string, std::string> outcomes;
  for (const json& line : lines) outcomes[line["board"]] = line["outcome"];
  EXPECT_EQ(outcomes,
            (std::map<std::string, std::string>{{"flaky-1", "ok"}, {"refuses-2", "board error"}}));

  // With one retry the board is still down at the end; the summary says how
  // often it was tried.
  std::filesystem::remove(dir.file("calls/flaky-1.tries"));
  r = fleet("flaky-1\n", {"--list-all", "--retries=1", "--retry-delay=0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(without_wall_time(r.out),
            "1 board in T s: 0 ok, 1 failed\n"
            "  1 connection failed\n"
            "\n"
            "connection failed:\n"
            "  flaky-1  Connection refused (2 tries)\n"
            "\n"
            "slowest:\n"
            "  0.75 s  flaky-1\n");
}

// A canary retried after a connection that could not be made holds the rest
// back until its last try: ok after it, the rest starts; still down, the
// rest is never started and the run stops.
TEST_F(FleetRunTest, CanaryHoldsTheRestThroughItsRetries) {
  RunResult r =
      fleet("flaky-1\nok-2\nok-3\n", {"--list-all", "--canary=1", "--retries=2",
                                      "--retry-delay=0.05", "--jobs=4", "--progress=never"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("calls/flaky-1.tries")), "try\ntry\ntry\n");
  // The canary's third try was recorded before either other board started.
  struct stat tries, second, third;
  ASSERT_EQ(stat(dir.file("calls/flaky-1.tries").c_str(), &tries), 0);
  ASSERT_EQ(stat(dir.file("calls/ok-2").c_str(), &second), 0);
  ASSERT_EQ(stat(dir.file("calls/ok-3").c_str(), &third), 0);
  auto ns = [](const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  };
  EXPECT_LE(ns(tries), ns(second));
  EXPECT_LE(ns(tries), ns(third));

  std::filesystem::remove(dir.file("calls/flaky-1.tries"));
  std::filesystem::remove(dir.file("calls/ok-2"));
  r = fleet("flaky-1\nok-2\n", {"--list-all", "--canary=1", "--retries=1", "--retry-delay=0",
                                "--json=out.json", "--unreached=unreached", "--progress=never"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(without_wall_time(r.out),
            "2 boards in T s, stopped because a canary board failed: 0 ok, 2 failed\n"
            "  1 connection failed\n"
            "  1 not run\n"
            "\n"
            "connection failed:\n"
            "  flaky-1  Connection refused (2 tries)\n"
            "not run:\n"
            "  ok-2     a canary board failed\n"
            "\n"
            "slowest:\n"
            "  0.75 s  flaky-1\n");
  EXPECT_FALSE(file_exists(dir.file("calls/ok-2")));
  std::vector<json> lines = json_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            fleet_line("ok-2", nullptr, "not run", "a canary board failed", nullptr, false));
  // The stand-in's result says nothing of what was sent: the canary may have
  // been reached, and only the board never started is safe to play again.
  EXPECT_EQ(read_file(dir.file("unreached")), "ok-2\n");
}

TEST_F(FleetRunTest, NeverMoreChildrenThanJobs) {
  std::string names;
  for (int i = 1; i <= 9; i++) names += "par-" + std::to_string(i) + "\n";
  RunResult r = fleet(names, {"--jobs=3"});
  EXPECT_EQ(r.status, 0);
  // Three at once, never more: nine boards of 0.4 s each take three rounds.
  EXPECT_EQ(read_file(dir.file("calls/most")), "3\n");
}

// An interrupting signal reaches every running child once; the boards not
// started are not run; the files and the summary are written; the fleet then
// ends by the same signal.
TEST_F(FleetRunTest, Interruption) {
  struct Case {
    const char* name;
    int sig;
    bool to_group;  // sent to the fleet's process group, as a terminal sends Ctrl-C
    const char* sig_name;
    int status;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, "TERM", 143},
      {"Ctrl-C", SIGINT, true, "INT", 130},
      {"SIGHUP", SIGHUP, false, "HUP", 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("calls"));
    std::filesystem::create_directories(dir.file("calls"));
    write_file(dir.file("boards"), "slow-1\nslow-2\nslow-3\nslow-4\n");
    Background bg;
    ASSERT_TRUE(start_background(fleet_bin(),
                                 {"--list-all", "--jobs=2", "--json=out.json",
                                  "--failed=failed.txt", "boards", "script.xml"},
                                 options(), "", true, &bg));
    ASSERT_TRUE(wait_for_file(dir.file("calls/slow-1.started")));
    ASSERT_TRUE(wait_for_file(dir.file("calls/slow-2.started")));
    kill(c.to_group ? -bg.pid : bg.pid, c.sig);
    RunResult r = finish_background(&bg);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    std::string sig = std::string("SIG") + c.sig_name;
    EXPECT_EQ(without_wall_time(r.out), "4 boards in T s, interrupted by " + sig +
                                            ": 0 ok, 4 failed\n"
                                            "  2 interrupted\n"
                                            "  2 not run\n"
                                            "\n"
                                            "interrupted:\n"
                                            "  slow-1  The run was interrupted\n"
                                            "  slow-2  The run was interrupted\n"
                                            "not run:\n"
                                            "  slow-3  not started: the run was interrupted\n"
                                            "  slow-4  not started: the run was interrupted\n"
                                            "\n"
                                            "slowest:\n"
                                            "  0.25 s  slow-1\n"
                                            "  0.25 s  slow-2\n");
    EXPECT_EQ(read_file(dir.file("calls/slow-1.signals")), std::string(c.sig_name) + "\n");
    EXPECT_EQ(read_file(dir.file("calls/slow-2.signals")), std::string(c.sig_name) + "\n");
    EXPECT_FALSE(file_exists(dir.file("calls/slow-3")));
    EXPECT_EQ(read_file(dir.file("failed.txt")), "slow-1\nslow-2\nslow-3\nslow-4\n");
    std::vector<json> lines = json_lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string logs = latest_run();
    json interrupted = {{"code", 15}, {"message", "The run was interrupted"}};
    EXPECT_EQ(lines[2], fleet_line("slow-3", nullptr, "not run",
                                   "not started: the run was interrupted", nullptr, false, logs));
    EXPECT_EQ(lines[3], fleet_line("slow-4", nullptr, "not run",
                                   "not started: the run was interrupted", nullptr, false, logs));
    for (size_t i = 0; i < 2; i++) {
      std::string board = lines[i]["board"];
      EXPECT_EQ(lines[i],
                stand_in_line(board, c.status, "interrupted", interrupted, nullptr, 0.25, logs));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
  }
}

// The signals a process ignores, from its /proc status.
unsigned long long ignored_signals(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nSigIgn:\t");
  if (at == std::string::npos) return 0;
  return strtoull(status.c_str() + at + strlen("\nSigIgn:\t"), nullptr, 16);
}

bool ignores(pid_t pid, int sig) {
  return (ignored_signals(pid) >> (sig - 1) & 1) != 0;
}

// A signal ignored when the fleet starts (nohup, `trap '' INT`) stays ignored
// in the fleet and in each child: sent to both, it stops nothing; a signal
// that was not ignored still interrupts the run.
TEST_F(FleetRunTest, SignalsIgnoredAtStartStayIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // what the fleet runs under
    int ignored;
  };
  const Case cases[] = {
      {"trap '' INT", {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}, SIGINT},
      {"nohup", {"nohup"}, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("calls"));
    std::filesystem::create_directories(dir.file("calls"));
    write_file(dir.file("boards"), "slow-1\n");
    std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    args.insert(args.end(),
                {fleet_bin(), "--list-all", "--progress=never", "boards", "script.xml"});
    Background bg;
    ASSERT_TRUE(start_background(c.command[0], args, options(), "", false, &bg));
    ASSERT_TRUE(wait_for_file(dir.file("calls/slow-1.started")));
    pid_t child = static_cast<pid_t>(std::stol(read_file(dir.file("calls/slow-1.started"))));
    EXPECT_TRUE(ignores(bg.pid, c.ignored));
    EXPECT_TRUE(ignores(child, c.ignored));
    EXPECT_FALSE(ignores(child, SIGTERM));
    kill(bg.pid, c.ignored);
    kill(child, c.ignored);
    // Time for a signal that was not ignored to stop the child and the run.
    usleep(300 * 1000);
    EXPECT_FALSE(file_exists(dir.file("calls/slow-1.signals")));
    EXPECT_EQ(kill(bg.pid, 0), 0);
    kill(bg.pid, SIGTERM);
    RunResult r = finish_background(&bg);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_wall_time(r.out),
              "1 board in T s, interrupted by SIGTERM: 0 ok, 1 failed\n"
              "  1 interrupted\n"
              "\n"
              "interrupted:\n"
              "  slow-1  The run was interrupted\n"
              "\n"
              "slowest:\n"
              "  0.25 s  slow-1\n");
    EXPECT_EQ(read_file(dir.file("calls/slow-1.signals")), "TERM\n");
  }
}

// The fleet holds the common values for the whole run: it makes no core dump
// (its core limit is 0, soft and hard, though it was started with a larger
// one) and is not dumpable, so that the kernel gives its /proc files to root
// whoever runs it; read while it waits for a board. As root the fleet runs
// as another user, for whom that shows.
TEST_F(FleetRunTest, NoCoreDumpWhileTheFleetWaits) {
  write_file(dir.file("boards"), "slow-1\n");
  std::string binary = fleet_bin();
  std::vector<std::string> args = {"--progress=never", "boards", "script.xml"};
  if (geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", binary});
    binary = "setpriv";
  }
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  rlim_t most = geteuid() == 0 ? RLIM_INFINITY : before.rlim_max;
  struct rlimit raised = {most, most};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &raised), 0);
  Background bg;
  bool started = start_background(binary, args, options(), "", false, &bg);
  setrlimit(RLIMIT_CORE, &before);
  ASSERT_TRUE(started);

  ASSERT_TRUE(wait_for_file(dir.file("calls/slow-1.started")));
  std::string proc = "/proc/" + std::to_string(bg.pid);
  std::string limits = read_file(proc + "/limits");
  std::string status = read_file(proc + "/status");
  struct stat st = {};
  int stat_rc = stat((proc + "/status").c_str(), &st);
  kill(bg.pid, SIGTERM);
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;

  EXPECT_EQ(core_dump_limits(limits), "0 0") << limits;
  EXPECT_NE(status.find("Name:\tveltrax-fleet\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << status;
  EXPECT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FleetRunTest, ProgressLineOnRequest) {
  RunResult r = fleet("ok-1\nok-2\nok-3\n", {"--progress=always", "--jobs=1"});
  EXPECT_EQ(r.status, 0);
  // Redrawn in place, then erased: the console keeps the summary only.
  static const std::regex progress(
      "(\r[0-3]/3 done: [0-3] ok, 0 failed, [01] running; 0:0[0-9] elapsed"
      "(, [0-9]+\\.[0-9] boards/s, 0:[0-9]{2} left)?\x1b\\[K)+\r\x1b\\[K");
  EXPECT_TRUE(std::regex_match(r.err, progress)) << testing::PrintToString(r.err);
  // Not on a terminal, "auto" draws nothing.
  r = fleet("ok-1\n", {});
  EXPECT_EQ(r.err, "");
}

TEST_F(FleetRunTest, BoardsFromStandardInput) {
  Background bg;
  ASSERT_TRUE(start_background(fleet_bin(), {"--failed=f", "-", "script.xml"}, options(),
                               "ok-1\n\n# none\nrefuses-2\n", false, &bg));
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(dir.file("f")), "refuses-2\n");

  ASSERT_TRUE(start_background(fleet_bin(), {"-", "script.xml"}, options(), "a/b\n", false, &bg));
  r = finish_background(&bg);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "veltrax-fleet: standard input:1: refused 'a/b': cannot name a log file\n");
}

TEST_F(FleetRunTest, NothingRunsAfterABadStart) {
  write_file(dir.file("boards"), "ok-1\n");
  write_file(dir.file("empty"), "# nothing\n\n");
  write_file(dir.file("a-file"), "");
  chmod(dir.file("a-file").c_str(), 0644);
  std::filesystem::create_directories(dir.file("a-dir"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no script",
       {"boards", "missing.xml"},
       2,
       "veltrax-fleet: cannot read the script 'missing.xml': No such file or directory\n"},
      {"a script that is a directory",
       {"boards", "a-dir"},
       2,
       "veltrax-fleet: cannot read the script 'a-dir': Is a directory\n"},
      {"no boards file",
       {"missing", "script.xml"},
       2,
       "veltrax-fleet: cannot read the boards file 'missing': No such file or directory\n"},
      {"a boards file that is a directory",
       {"a-dir", "script.xml"},
       2,
       "veltrax-fleet: cannot read the boards file 'a-dir': Is a directory\n"},
      {"a boards file without a board",
       {"empty", "script.xml"},
       2,
       "veltrax-fleet: the boards file 'empty' lists no board\n"},
      {"no board on standard input",
       {"-", "script.xml"},
       2,
       "veltrax-fleet: the boards file 'standard input' lists no board\n"},
      {"a log directory that cannot be made",
       {"--logs=a-file/logs", "boards", "script.xml"},
       2,
       "veltrax-fleet: cannot make the log directory 'a-file/logs': Not a directory\n"},
      {"a log directory that is a file",
       {"--logs=a-file", "boards", "script.xml"},
       2,
       "veltrax-fleet: cannot make the log directory 'a-file': Not a directory\n"},
      {"a JSON file that cannot be written",
       {"--json=a-dir", "boards", "script.xml"},
       2,
       "veltrax-fleet: cannot write 'a-dir': Is a directory\n"},
      {"a failed list that cannot be written",
       {"--failed=no/such", "boards", "script.xml"},
       2,
       "veltrax-fleet: cannot write 'no/such': No such file or directory\n"},
      {"--jobs 0",
       {"--jobs=0", "boards", "script.xml"},
       2,
       "veltrax-fleet: --jobs wants a whole number from 1 to 65535, not '0'\n"
       "Try 'veltrax-fleet --help' for more information.\n"},
      {"a values file that is not there",
       {"--values=missing", "boards", "script.xml"},
       2,
       "veltrax-fleet: Cannot read values file 'missing': No such file or directory\n"},
      {"a values file that others may read",
       {"--values=a-file", "boards", "script.xml"},
       2,
       "veltrax-fleet: Permissions 0644 for values file 'a-file' are too open: it must not be "
       "accessible by group or others\n"},
      {"a values directory that is a file",
       {"--values-dir=a-file", "boards", "script.xml"},
       2,
       "veltrax-fleet: cannot read the values directory 'a-file': Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_binary(fleet_bin(), c.args, options());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(file_exists(dir.file("calls/ok-1")));
  }
}

TEST_F(FleetRunTest, HelpAndVersion) {
  RunResult r = run_binary(fleet_bin(), {"--version"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "veltrax-fleet 1.0.0\n");
  EXPECT_EQ(r.err, "");
  r = run_binary(fleet_bin(), {"-h"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "Usage: veltrax-fleet [OPTIONS] BOARDS SCRIPT\n");
  EXPECT_EQ(r.err, "");
}

// A veltrax that cannot be run leaves every board not run, ready to be
// played again.
TEST_F(FleetRunTest, VeltraxThatCannotBeRun) {
  write_file(dir.file("bin/veltrax"), "not a program\n");
  RunResult r = fleet("ok-1\nok-2\n", {"--list-all", "--failed=f", "--json=out.json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(dir.file("f")), "ok-1\nok-2\n");
  EXPECT_EQ(without_wall_time(r.out),
            "2 boards in T s: 0 ok, 2 failed\n"
            "  2 not run\n"
            "\n"
            "not run:\n"
            "  ok-1  veltrax could not be started\n"
            "  ok-2  veltrax could not be started\n");
  for (const json& line : json_lines()) EXPECT_EQ(line["outcome"], "not run");
}

// veltrax is looked for beside veltrax-fleet, then on PATH.
TEST_F(FleetRunTest, FindsVeltraxBesideItThenOnPath) {
  std::filesystem::create_directories(dir.file("alone"));
  std::string alone = dir.file("alone/veltrax-fleet");
  std::filesystem::copy_file(VELTRAX_FLEET_BIN, alone);
  write_file(dir.file("boards"), "ok-1\n");
  RunOptions opts = options();
  opts.env.push_back({"PATH", "/nonexistent:" + dir.file("bin")});
  Background bg;
  ASSERT_TRUE(start_background(alone, {"boards", "script.xml"}, opts, "", false, &bg));
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls("ok-1").substr(0, 6), "args: ");

  opts.env.back() = {"PATH", "/nonexistent"};
  ASSERT_TRUE(start_background(alone, {"boards", "script.xml"}, opts, "", false, &bg));
  r = finish_background(&bg);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "veltrax-fleet: cannot find veltrax beside veltrax-fleet or on PATH\n");
}

}  // namespace
