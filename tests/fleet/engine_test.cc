// What the fleet's engine must keep whichever engine plays the boards (ctest
// runs these once per engine): each board's log and per-run result as the
// tool itself writes them, for a play and for a keyscan's probe, the first
// use of boards recorded across one run, and a TLS client random of its own
// in each child (the random generator is reseeded in each forked child).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "fleet_runner.h"
#include "loopback.h"
#include "process.h"
#include "sim_process.h"

namespace {

using json = nlohmann::ordered_json;

const char kScript[] = "<GET_FW_VERSION/>\n<SET_POWER STATE=\"on\"/>\n<END_QUARN/>\n";

// A log with the number that opens each of the toolkit's error lines (the
// thread's, which differs from one process to the next) written as N.
std::string without_thread(const std::string& log) {
  static const std::regex thread("^[0-9]+:error:", std::regex::multiline);
  return std::regex_replace(log, thread, "N:error:");
}

class FleetEngineTest : public testing::Test {
 protected:
  // Starts n simulated boards with the rules; the boards' names and pins are
  // read back from the simulator's files.
  void start(int n, const std::string& rules) {
    write_file(dir.file("rules"), rules);
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN,
                          {"--boards", std::to_string(n), "--boards-file", dir.file("sim-boards"),
                           "--known-boards", dir.file("sim-known"), "--rules", dir.file("rules"),
                           "--transcript", dir.file("transcript")},
                          &err))
        << err;
    board = lines_of(read_file(dir.file("sim-boards")));
    ASSERT_EQ(board.size(), static_cast<size_t>(n));
    write_file(dir.file("script.xml"), kScript);
  }

  RunOptions options(const std::string& trust, const std::string& known) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"VELTRAX_TRUST", trust},
                {"VELTRAX_KNOWN_BOARDS", known},
                {"VELTRAX_CONNECT_TIMEOUT", "10"},
                {"VELTRAX_REPLY_TIMEOUT", "120"},
                {"TMPDIR", dir.path()}};
    return opts;
  }

  RunResult fleet(const std::vector<std::string>& names, const RunOptions& opts,
                  const std::string& json_name) {
    std::string list;
    for (const std::string& name : names) list += name + "\n";
    write_file(dir.file("boards"), list);
    return run_binary(VELTRAX_FLEET_BIN,
                      {"--jobs=3", "--logs=logs", "--json=" + json_name, "--progress=never",
                       "boards", "script.xml"},
                      opts);
  }

  // Runs veltrax alone for board name with args, in opts' environment with
  // its result asked for; its log is checked against the fleet's log of the
  // board, byte for byte but for the thread numbers, and its result goes
  // into *result (null when it wrote none).
  RunResult run_alone(const RunOptions& opts, const std::string& name,
                      std::vector<std::string> args, json* result) {
    RunOptions alone = opts;
    alone.argv0 = "veltrax";
    alone.env.push_back({"VELTRAX_RESULT", dir.file("alone.json")});
    std::filesystem::create_directories(dir.file("alone"));
    args.insert(args.begin(), {"-s", name});
    args.insert(args.end(), {"-l", "alone/" + name});
    RunResult tool = run_binary(VELTRAX_BIN, args, alone);
    EXPECT_EQ(without_thread(read_file(dir.file("logs/" + name))),
              without_thread(read_file(dir.file("alone/" + name))));
    *result = json::parse(read_file(dir.file("alone.json")), nullptr, false);
    return tool;
  }

  // The fleet's JSON lines by board.
  std::map<std::string, json> lines_by_board(const std::string& name) {
    std::map<std::string, json> lines;
    for (const std::string& line : lines_of(read_file(dir.file(name)))) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_TRUE(parsed.is_object()) << line;
      if (parsed.is_object()) lines[parsed["board"].get<std::string>()] = parsed;
    }
    return lines;
  }

  ScopedTempDir dir;
  SimProcess sim;
  std::vector<std::string> board;
};

// Each board's log, byte for byte, and its per-run result are those of
// veltrax -s BOARD -f SCRIPT -l LOG run alone in the same environment: a
// board that succeeds, one that refuses a command, one whose key is not the
// recorded one, and one that cannot be reached.
TEST_F(FleetEngineTest, LogsAndResultsAsTheToolWritesThem) {
  start(3, "board 2 name SET_POWER status 0023\n");
  std::vector<std::string> known = lines_of(read_file(dir.file("sim-known")));
  // Board 3 is recorded with board 1's key.
  known[2] = board[2] + known[0].substr(known[0].find(' '));
  std::string text;
  for (const std::string& line : known) text += line + "\n";
  write_file(dir.file("known"), text);
  std::vector<std::string> names = board;
  names.push_back("127.0.0.1:" + std::to_string(closed_loopback_port()));
  RunOptions opts = options("strict", dir.file("known"));
  RunResult r = fleet(names, opts, "out.json");
  EXPECT_EQ(r.status, 3);
  std::map<std::string, json> lines = lines_by_board("out.json");
  ASSERT_EQ(lines.size(), names.size());
  const char* const kOutcomes[] = {"ok", "board error", "untrusted", "connection failed"};
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    json result;
    RunResult tool = run_alone(opts, name, {"-f", "script.xml"}, &result);
    ASSERT_TRUE(result.is_object());
    json line = lines[name];
    EXPECT_EQ(line["outcome"], kOutcomes[i]);
    EXPECT_EQ(line["status"], tool.status);
    // The same record but for the time and the log's place.
    for (json* record : {&result, &line}) {
      record->erase("seconds");
      record->erase("log");
    }
    EXPECT_EQ(line, result);
  }
}

// A keyscan's probe of each board leaves the log and the per-run result that
// veltrax -s BOARD -l LOG with VELTRAX_KEYSCAN=1 leaves alone in the same
// environment: a board whose key matches its pin, one whose key changed, one
// recorded nowhere, one of TLS 1.0 only and one that cannot be reached; with
// the protocol floor at its default the old board is reached on TLS 1.0, and
// with VELTRAX_TLS_MIN=1.2 its handshake fails, as the tool's does.
TEST_F(FleetEngineTest, ProbeLogsAndResultsAsTheToolWritesThem) {
  start(3, "");
  SimProcess old;
  std::string err;
  ASSERT_TRUE(start_sim(&old, ORVID_SIM_BIN, {"--tls", "1.0"}, &err)) << err;
  std::vector<std::string> known = lines_of(read_file(dir.file("sim-known")));
  // Board 1 is recorded with its own key, board 2 with board 1's.
  write_file(dir.file("known"),
             known[0] + "\n" + board[1] + known[0].substr(known[0].find(' ')) + "\n");
  std::vector<std::string> names = {board[0], board[1], board[2],
                                    "127.0.0.1:" + std::to_string(old.port),
                                    "127.0.0.1:" + std::to_string(closed_loopback_port())};
  std::string list;
  for (const std::string& name : names) list += name + "\n";
  write_file(dir.file("boards"), list);
  struct Case {
    const char* floor;
    const char* old_outcome;
  };
  for (const Case& c : {Case{"", "ok"}, Case{"1.2", "handshake failed"}}) {
    SCOPED_TRACE(std::string("VELTRAX_TLS_MIN=") + c.floor);
    RunOptions opts = options("strict", dir.file("known"));
    opts.env.push_back({"VELTRAX_TLS_MIN", c.floor});
    RunResult r = run_binary(VELTRAX_FLEET_BIN,
                             {"--keyscan", "--jobs=3", "--logs=logs", "--json=probes.json",
                              "--progress=never", "boards"},
                             opts);
    EXPECT_EQ(r.status, 3);
    std::map<std::string, json> lines = lines_by_board("probes.json");
    ASSERT_EQ(lines.size(), names.size());
    const std::string kStates[] = {"match", "changed", "new", "new", ""};
    for (size_t i = 0; i < names.size(); i++) {
      const std::string& name = names[i];
      SCOPED_TRACE(name);
      RunOptions probe = opts;
      probe.env.push_back({"VELTRAX_KEYSCAN", "1"});
      json result;
      RunResult tool = run_alone(probe, name, {}, &result);
      ASSERT_TRUE(result.is_object());
      json line = lines[name];
      if (i == 3) {
        EXPECT_EQ(line["outcome"], c.old_outcome);
      }
      if (line["outcome"] == "ok") {
        EXPECT_EQ(line["recorded"]["state"], kStates[i]);
      }
      EXPECT_EQ(line["status"], tool.status);
      // The same record but for the time, and the days the certificate has
      // left, which each run counts from its own second.
      for (json* record : {&result, &line}) {
        record->erase("seconds");
        auto certificate = record->find("certificate");
        if (certificate != record->end() && certificate->is_object()) {
          certificate->erase("days_left");
        }
      }
      EXPECT_EQ(line, result);
    }
  }
}

// Under tofu every board of one run is accepted on first use and recorded,
// each line once, though its runs record side by side; the next run finds
// every key recorded, under tofu and under strict (the pin file then read
// once for the whole run under the fork engine).
TEST_F(FleetEngineTest, FirstUseRecordedAcrossBoards) {
  start(8, "");
  std::string known = dir.file("config/known_boards");
  RunResult r = fleet(board, options("tofu", known), "first.json");
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, json> first = lines_by_board("first.json");
  ASSERT_EQ(first.size(), board.size());
  for (const auto& [name, line] : first) EXPECT_EQ(line["trust"], "recorded") << name;
  std::vector<std::string> recorded = lines_of(read_file(known));
  std::vector<std::string> expected = lines_of(read_file(dir.file("sim-known")));
  std::sort(recorded.begin(), recorded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);

  for (const char* trust : {"tofu", "strict"}) {
    SCOPED_TRACE(trust);
    r = fleet(board, options(trust, known), "again.json");
    EXPECT_EQ(r.status, 0) << r.out;
    std::map<std::string, json> again = lines_by_board("again.json");
    ASSERT_EQ(again.size(), board.size());
    for (const auto& [name, line] : again) EXPECT_EQ(line["trust"], "pin") << name;
    EXPECT_EQ(lines_of(read_file(known)).size(), board.size());
  }
}

// The 32 random bytes of a client hello that came on fd; empty when none
// came within the time.
std::string client_random(int fd) {
  // A TLS record's head (5 bytes), the handshake's (4), the version (2), then
  // the random.
  constexpr size_t kRandomAt = 11;
  constexpr size_t kRandomSize = 32;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < kRandomAt + kRandomSize && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char bytes[512];
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n <= 0) break;
    got.append(bytes, static_cast<size_t>(n));
  }
  if (got.size() < kRandomAt + kRandomSize || got[0] != 0x16) return "";
  return got.substr(kRandomAt, kRandomSize);
}

// Two children, one after the other, each send a client random of their own:
// no child replays the random generator's state that it was forked with,
// whether the two come from one helper or (on a machine of several helpers,
// which take turns) from two helpers forked from one another.
TEST_F(FleetEngineTest, EachChildHasARandomOfItsOwn) {
  write_file(dir.file("script.xml"), kScript);
  SilentListener first;
  SilentListener second;
  std::string err;
  ASSERT_TRUE(first.open(4, &err)) << err;
  ASSERT_TRUE(second.open(4, &err)) << err;
  write_file(dir.file("boards"), "127.0.0.1:" + std::to_string(first.port()) +
                                     "\n127.0.0.1:" + std::to_string(second.port()) + "\n");
  Background bg;
  ASSERT_TRUE(start_background(
      VELTRAX_FLEET_BIN,
      {"--jobs=1", "--logs=logs", "--progress=never", "--reply-timeout=5", "boards", "script.xml"},
      options("none", dir.file("known")), "", false, &bg));
  std::vector<std::string> randoms;
  for (SilentListener* listener : {&first, &second}) {
    int fd = listener->accept_within(10000);
    ASSERT_GE(fd, 0);
    randoms.push_back(client_random(fd));
    // The child's handshake fails at once, and the next child starts.
    shutdown(fd, SHUT_RDWR);
  }
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 3);
  ASSERT_EQ(randoms[0].size(), 32u);
  ASSERT_EQ(randoms[1].size(), 32u);
  EXPECT_NE(randoms[0], randoms[1]);
  EXPECT_NE(randoms[0], std::string(32, '\0'));
}

// The children of the fork engine's first helper; the helpers it forked are
// among them, each told from a board's run by the children it has.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::istringstream list(
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; list >> child;) found.push_back(child);
  return found;
}

// A helper that dies mid-run: each run it played stops by itself (no run is
// left playing its board unseen) and the fleet counts it crashed, or
// interrupted when the run's own result came first; the boards still to
// start go to the other helpers (or, with no other, are not run), and a
// signal to the fleet still ends the other helpers' runs cleanly.
TEST_F(FleetEngineTest, AHelperThatDiesLeavesNoRunBehind) {
  if (fleet_test_engine() != "fork") GTEST_SKIP() << "the exec engine has no helper";
  // Boards 1 to 6 hold their first reply; 7 to 9 answer at once.
  start(9, "board 1,2,3,4,5,6 name GET_FW_VERSION delay 60000\n");
  std::string list;
  for (const std::string& name : board) list += name + "\n";
  write_file(dir.file("boards"), list);
  Background bg;
  ASSERT_TRUE(start_background(VELTRAX_FLEET_BIN,
                               {"--jobs=6", "--logs=logs", "--json=out.json", "--progress=never",
                                "--reply-timeout=30", "boards", "script.xml"},
                               options("strict", dir.file("sim-known")), "", false, &bg));
  // Every held board's run waits for its first reply.
  std::map<std::string, pid_t> run_of;
  for (size_t b = 0; b < 6; b++) {
    SCOPED_TRACE(board[b]);
    wait_transcript_line(dir.file("transcript"),
                         std::to_string(b + 1) + ":1 recv 18 \"<GET_FW_VERSION/>\\n\"", 20000);
    std::vector<pid_t> runs = runs_writing(bg.pid, dir.file("logs/" + board[b]));
    ASSERT_EQ(runs.size(), 1u);
    run_of[board[b]] = runs[0];
  }
  std::vector<pid_t> helpers = children_of(bg.pid);
  ASSERT_EQ(helpers.size(), 1u);
  std::set<std::string> lost;
  for (const auto& [name, pid] : run_of) {
    if (parent_of(pid) == helpers[0]) lost.insert(name);
  }
  ASSERT_FALSE(lost.empty());
  bool others_left = lost.size() < run_of.size();

  kill(helpers[0], SIGKILL);
  // The dead helper's runs end within moments, far inside their reply's
  // time limit; the others still play.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto any_lost_running = [&] {
    for (const std::string& name : lost) {
      if (is_running(run_of[name])) return true;
    }
    return false;
  };
  while (any_lost_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(any_lost_running());
  for (const auto& [name, pid] : run_of) {
    if (lost.count(name) == 0) {
      EXPECT_TRUE(is_running(pid)) << name;
    }
  }
  // The places the lost runs left are taken by boards 7 to 9, on the other
  // helpers; with no other helper those boards cannot be started.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines_of(read_file(dir.file("out.json"))).size() < lost.size() + 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  kill(bg.pid, SIGTERM);
  RunResult r = finish_background(&bg, 30);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  std::map<std::string, json> lines = lines_by_board("out.json");
  ASSERT_EQ(lines.size(), board.size());
  for (size_t b = 0; b < board.size(); b++) {
    const std::string& name = board[b];
    SCOPED_TRACE(name);
    std::string outcome = lines[name]["outcome"].get<std::string>();
    if (b >= 6) {
      EXPECT_EQ(outcome, others_left ? "ok" : "not run");
    } else if (lost.count(name) > 0) {
      // Crashed when the fleet found its helper gone first, or interrupted
      // when the run's own result came before.
      EXPECT_TRUE(outcome == "crashed" || outcome == "interrupted") << outcome;
      EXPECT_FALSE(is_running(run_of[name]));
    } else {
      EXPECT_EQ(outcome, "interrupted");
      EXPECT_FALSE(is_running(run_of[name]));
    }
  }
}

}  // namespace
