// veltrax-fleet with the real veltrax against a simulated fleet of boards:
// the outcomes of a mixed fleet, the JSON lines parsed, the list of failed
// boards played again once the fault is gone, and the jobs cap as the
// simulator counts its open sessions.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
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

const json kTls = {{"version", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}};
const char kScript[] = "<GET_FW_VERSION/>\n<SET_POWER STATE=\"on\"/>\n<END_QUARN/>\n";

class FleetSimTest : public testing::Test {
 protected:
  // Starts a fleet of n simulated boards with the rules; boards and pins are
  // read back from the files the simulator writes.
  void start(int n, const std::string& rules) {
    write_file(dir.file("rules"), rules);
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN,
                          {"--boards", std::to_string(n), "--boards-file", dir.file("sim-boards"),
                           "--known-boards", dir.file("sim-known"), "--stats", dir.file("stats"),
                           "--transcript", dir.file("transcript"), "--rules", dir.file("rules")},
                          &err))
        << err;
    board = lines_of(read_file(dir.file("sim-boards")));
    ASSERT_EQ(board.size(), static_cast<size_t>(n));
    board.insert(board.begin(), "");  // board[B] is board B, as the rules count them
    for (const std::string& line : lines_of(read_file(dir.file("sim-known")))) {
      pin[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    }
    write_file(dir.file("script.xml"), kScript);
  }

  // The known-boards file the tool trusts: the simulator's pins, except that
  // each board of changed gets the pin of the board after it.
  void write_known(const std::vector<int>& changed) {
    std::string text;
    for (size_t b = 1; b < board.size(); b++) {
      bool is_changed =
          std::find(changed.begin(), changed.end(), static_cast<int>(b)) != changed.end();
      text += board[b] + " " + pin[board[is_changed ? b % (board.size() - 1) + 1 : b]] + "\n";
    }
    write_file(dir.file("known"), text);
  }

  RunOptions options() {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"VELTRAX_TRUST", "strict"},
                {"VELTRAX_KNOWN_BOARDS", dir.file("known")},
                {"TMPDIR", dir.path()}};
    return opts;
  }

  std::vector<json> json_lines(const std::string& name) {
    std::vector<json> parsed;
    for (const std::string& line : lines_of(read_file(dir.file(name)))) {
      parsed.push_back(json::parse(line, nullptr, false));
      EXPECT_TRUE(parsed.back().is_object()) << line;
    }
    return parsed;
  }

  // The lines of board b's connection c in the transcript, once it is closed.
  std::vector<std::string> session(int b, int c) {
    std::string prefix = std::to_string(b) + ":" + std::to_string(c) + " ";
    std::string text = wait_transcript_line(dir.file("transcript"), prefix + "close peer", 5000);
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(text)) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  // A count the simulator keeps of its sessions (open=, peak=, accepted=),
  // once it has reached want: the file is rewritten at most ten times a
  // second. Returns the last count read.
  long stat_of(const std::string& name, long want) {
    long count = -1;
    for (int i = 0; i < 100 && count != want; i++) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string text = read_file(dir.file("stats"));
      size_t at = text.find(name + "=");
      if (at != std::string::npos) count = strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
    }
    return count;
  }

  ScopedTempDir dir;
  SimProcess sim;
  std::vector<std::string> board;
  std::map<std::string, std::string> pin;
};

// A result as the tool writes it; seconds left out as 0.
json tool_result(const std::string& b, int status, const char* outcome, json error, int commands,
                 int sent, json tls, json key, json trust, json where = nullptr,
                 json reply = nullptr) {
  return {{"board", b},        {"status", status}, {"outcome", outcome},   {"error", error},
          {"reply", reply},    {"where", where},   {"commands", commands}, {"sent", sent},
          {"seconds", 0},      {"tls", tls},       {"pin", key},           {"trust", trust},
          {"log", "logs/" + b}};
}

json code_error(int code, const char* message) {
  return {{"code", code}, {"message", message}};
}

TEST_F(FleetSimTest, MixedFleet) {
  // Boards 5 and 6 refuse SET_POWER; board 7 holds its first reply until its
  // child is killed; boards 9 and 10 present another key than the recorded
  // one; board 12 stops answering at SET_POWER.
  start(24,
        "board 5,6 name SET_POWER status 0023 message \"Power control is locked\" delay 20\n"
        "board 7 name GET_FW_VERSION delay 60000\n"
        "board 12 name SET_POWER silent\n"
        "any delay 20\n");
  write_known({9, 10});
  std::string closed_1 = "127.0.0.1:" + std::to_string(closed_loopback_port());
  std::string closed_2 = "127.0.0.1:" + std::to_string(closed_loopback_port());
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  // Board 1 once more, spelled with a leading zero in its port: skipped.
  std::string board_1_again = "127.0.0.1:0" + board[1].substr(board[1].find(':') + 1);
  list += closed_1 + "\n# one that cannot be played, one played already\nbad/name\n" +
          board_1_again + "\n" + closed_2 + "\n";
  write_file(dir.file("boards"), list);

  Background bg;
  ASSERT_TRUE(start_background(
      VELTRAX_FLEET_BIN,
      {"--list-all", "--jobs=4", "--logs=logs", "--json=out.json", "--failed=failed",
       "--reply-timeout=1", "--progress=never", "boards", "script.xml"},
      options(), "", false, &bg));
  // Board 7's child waits for its first reply; it dies by a signal.
  wait_transcript_line(dir.file("transcript"), "7:1 recv 18 \"<GET_FW_VERSION/>\\n\"", 20000);
  // Held a while, but not to the reply's time limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<pid_t> seventh = runs_writing(bg.pid, dir.file("logs/" + board[7]));
  ASSERT_EQ(seventh.size(), 1u);
  kill(seventh[0], SIGKILL);
  RunResult r = finish_background(&bg, 60);

  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "veltrax-fleet: boards:27: refused 'bad/name': cannot name a log file\n"
            "veltrax-fleet: boards:28: skipped '" +
                board_1_again + "': the same board as '" + board[1] + "' on line 1\n");
  // The summary whole but for its times: the wall time, and the slowest
  // boards' times, which this board's speed decides.
  std::string summary = r.out;
  size_t slowest_at = summary.find("\nslowest:\n");
  ASSERT_NE(slowest_at, std::string::npos);
  std::string slowest = summary.substr(slowest_at + 1);
  summary = std::regex_replace(summary.substr(0, slowest_at + 1),
                               std::regex("^27 boards in [0-9]+\\.[0-9] s:"), "27 boards in T s:");
  auto row = [](const std::string& name, const std::string& message) {
    std::string padded = name;
    padded.resize(std::max<size_t>(name.size(), 15), ' ');
    return "  " + padded + "  " + message + "\n";
  };
  const std::string refused = "0x0023 Power control is locked (line 2, command SET_POWER)";
  EXPECT_EQ(summary,
            "27 boards in T s: 18 ok, 9 failed\n"
            "  18 ok\n"
            "   2 board error\n"
            "   2 connection failed\n"
            "   2 untrusted\n"
            "   1 timed out\n"
            "   1 crashed\n"
            "   1 refused\n"
            "   1 duplicate\n"
            "\n"
            "board error:\n" +
                row(board[5], refused) + row(board[6], refused) + "connection failed:\n" +
                row(closed_1, "Connection refused") + row(closed_2, "Connection refused") +
                "untrusted:\n" + row(board[9], "The board's certificate is not trusted") +
                row(board[10], "The board's certificate is not trusted") + "timed out:\n" +
                row(board[12], "The ORVID board did not answer in time") + "crashed:\n" +
                row(board[7], "ended by SIGKILL") + "refused:\n" +
                row("bad/name", "cannot name a log file") + "\n");
  std::vector<std::string> slow = lines_of(slowest);
  ASSERT_EQ(slow.size(), 6u);
  EXPECT_EQ(slow[0], "slowest:");
  // The board that stopped answering is the slowest, at its time limit; the
  // one held back until it was killed is among the five.
  EXPECT_TRUE(std::regex_match(slow[1], std::regex("  1\\.[0-9]{2} s  " + board[12]))) << slow[1];
  bool seventh_listed = false;
  for (size_t i = 2; i < slow.size(); i++) {
    EXPECT_TRUE(
        std::regex_match(slow[i], std::regex(" *[0-9]+\\.[0-9]{2} s  127\\.0\\.0\\.1:[0-9]+")))
        << slow[i];
    seventh_listed = seventh_listed || slow[i].ends_with("  " + board[7]);
  }
  EXPECT_TRUE(seventh_listed) << slowest;

  EXPECT_EQ(read_file(dir.file("failed")), board[5] + "\n" + board[6] + "\n" + board[7] + "\n" +
                                               board[9] + "\n" + board[10] + "\n" + board[12] +
                                               "\n" + closed_1 + "\n" + closed_2 + "\n");

  // One line per board, each the tool's own result or the fleet's.
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), 27u);
  std::map<std::string, json> by_board;
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_TRUE(lines[i]["seconds"].is_number());
    lines[i]["seconds"] = 0;
    by_board[lines[i]["board"]] = lines[i];
  }
  EXPECT_EQ(by_board.size(), 26u);
  EXPECT_EQ(lines[0]["board"], "bad/name");
  EXPECT_EQ(lines[0]["outcome"], "refused");
  for (size_t b : {1u, 2u, 3u, 4u, 8u, 11u, 24u}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(by_board[board[b]],
              tool_result(board[b], 0, "ok", nullptr, 3, 3, kTls, pin[board[b]], "pin"));
  }
  EXPECT_EQ(by_board[board[5]],
            tool_result(board[5], 3, "board error",
                        code_error(12, "The ORVID board has returned an error"), 1, 2, kTls,
                        pin[board[5]], "pin", json{{"line", 2}, {"command", "SET_POWER"}},
                        json{{"status", "0x0023"}, {"message", "Power control is locked"}}));
  EXPECT_EQ(by_board[board[9]],
            tool_result(board[9], 3, "untrusted",
                        code_error(14, "The board's certificate is not trusted"), 0, 0, nullptr,
                        pin[board[9]], "refused"));
  EXPECT_EQ(by_board[board[12]],
            tool_result(board[12], 3, "timed out",
                        code_error(16, "The ORVID board did not answer in time"), 1, 2, kTls,
                        pin[board[12]], "pin"));
  EXPECT_EQ(by_board[closed_1], tool_result(closed_1, 255, "connection failed",
                                            {{"code", nullptr}, {"message", "Connection refused"}},
                                            0, 0, nullptr, nullptr, nullptr));
  json crashed = {{"board", board[7]},
                  {"status", 137},
                  {"outcome", "crashed"},
                  {"error", {{"code", nullptr}, {"message", "ended by SIGKILL"}}},
                  {"reply", nullptr},
                  {"where", nullptr},
                  {"commands", nullptr},
                  {"sent", nullptr},
                  {"seconds", 0},
                  {"tls", nullptr},
                  {"pin", nullptr},
                  {"trust", nullptr},
                  {"log", "logs/" + board[7]}};
  EXPECT_EQ(by_board[board[7]], crashed);

  // A board that succeeded was played once, to its terminator command; one
  // that refused a command got the terminator command after it.
  EXPECT_EQ(
      session(2, 1),
      (std::vector<std::string>{
          "accept", "tls TLSv1.3 TLS_AES_256_GCM_SHA384",
          R"(recv 23 "<?xml version=\"1.0\"?>\r\n")", R"(recv 18 "<GET_FW_VERSION/>\n")",
          R"(send 47 "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n")",
          R"(recv 24 "<SET_POWER STATE=\"on\"/>\n")",
          R"(send 47 "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n")",
          R"(recv 13 "<END_QUARN/>\n")",
          R"(send 47 "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n")", "close peer"}));
  EXPECT_EQ(session(5, 1)[7], R"(recv 13 "<END_QUARN/>\n")");
  // The board that stopped answering got the terminator command all the same.
  std::vector<std::string> silent = session(12, 1);
  ASSERT_GE(silent.size(), 7u);
  EXPECT_EQ(silent[5], R"(recv 24 "<SET_POWER STATE=\"on\"/>\n")");
  EXPECT_EQ(silent[6], R"(recv 13 "<END_QUARN/>\n")");
  // Each board was connected to once, board 7 included.
  EXPECT_EQ(stat_of("accepted", 24), 24);
}

// A range of ports plays each board of it; other spellings of those boards
// (a port with a leading zero, a dotted address with leading zeros) are
// skipped without a connection, and the run succeeds.
TEST_F(FleetSimTest, RangeOfPortsAndSpellingsOfOneBoard) {
  start(3, "");
  write_known({});
  std::vector<std::string> port;
  for (size_t b = 1; b < board.size(); b++) port.push_back(board[b].substr(board[b].find(':') + 1));
  write_file(dir.file("boards"), "127.0.0.1:[" + port[0] + "," + port[1] + "," + port[2] +
                                     "]\n127.0.0.1:0" + port[0] + "\n127.000.0.01:" + port[2] +
                                     "\n");
  RunResult r =
      run_binary(VELTRAX_FLEET_BIN, {"--json=out.json", "--progress=never", "boards", "script.xml"},
                 options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "veltrax-fleet: boards:2: skipped '127.0.0.1:0" + port[0] +
                       "': the same board as '" + board[1] +
                       "' on line 1\n"
                       "veltrax-fleet: boards:3: skipped '127.000.0.01:" +
                       port[2] + "': the same board as '" + board[3] + "' on line 1\n");
  EXPECT_EQ(std::regex_replace(r.out.substr(0, r.out.find("\nslowest:")),
                               std::regex("^3 boards in [0-9]+\\.[0-9] s:"), "3 boards in T s:"),
            "3 boards in T s: 3 ok, 0 failed\n  3 ok\n  2 duplicate\n");
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), 3u);
  for (const json& line : lines) EXPECT_EQ(line["outcome"], "ok");
  EXPECT_EQ(stat_of("accepted", 3), 3);
}

// As many sessions open at once as jobs: each board holds its replies 30 ms,
// so the children overlap. The simulator counts a session open until its
// worker has taken the client's close, which can come after the next child
// has connected (a forked child connects within a millisecond of the last
// one's end): the exact bound is the fleet's own count of its children
// (FleetRunTest.NeverMoreChildrenThanJobs); here no more than twice the jobs.
TEST_F(FleetSimTest, JobsCap) {
  start(30, "any delay 30\n");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  RunResult r = run_binary(VELTRAX_FLEET_BIN, {"--jobs=3", "boards", "script.xml"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stat_of("accepted", 30), 30);
  EXPECT_GE(stat_of("peak", 3), 3);
  EXPECT_LE(stat_of("peak", 3), 6);
}

// An interrupted fleet: every running child gets the signal and stops
// cleanly, its board receiving the terminator command; the boards not
// started are not run; the files are written; the fleet ends by the signal.
TEST_F(FleetSimTest, Interruption) {
  start(6, "any silent\n");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  Background bg;
  ASSERT_TRUE(start_background(VELTRAX_FLEET_BIN,
                               {"--list-all", "--jobs=3", "--logs=logs", "--json=out.json",
                                "--failed=failed", "--reply-timeout=0", "boards", "script.xml"},
                               options(), "", false, &bg));
  for (int b = 1; b <= 3; b++) {
    std::string first = std::to_string(b) + ":1 recv 18 \"<GET_FW_VERSION/>\\n\"";
    wait_transcript_line(dir.file("transcript"), first, 20000);
  }
  kill(bg.pid, SIGTERM);
  RunResult r = finish_background(&bg, 60);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  std::string summary = r.out.substr(0, r.out.find("\nslowest:\n") + 1);
  EXPECT_EQ(
      std::regex_replace(summary, std::regex("^6 boards in [0-9]+\\.[0-9] s,"), "6 boards in T s,"),
      "6 boards in T s, interrupted by SIGTERM: 0 ok, 6 failed\n"
      "  3 interrupted\n"
      "  3 not run\n"
      "\n"
      "interrupted:\n"
      "  " +
          board[1] +
          "  The run was interrupted\n"
          "  " +
          board[2] +
          "  The run was interrupted\n"
          "  " +
          board[3] +
          "  The run was interrupted\n"
          "not run:\n"
          "  " +
          board[4] +
          "  not started: the run was interrupted\n"
          "  " +
          board[5] +
          "  not started: the run was interrupted\n"
          "  " +
          board[6] + "  not started: the run was interrupted\n\n");
  EXPECT_EQ(read_file(dir.file("failed")), list);
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 3; i++) {
    json line = lines[i];
    std::string b = line["board"];
    line["seconds"] = 0;
    EXPECT_EQ(line,
              tool_result(b, 128 + SIGTERM, "interrupted",
                          code_error(15, "The run was interrupted"), 0, 1, kTls, pin[b], "pin"));
  }
  for (size_t i = 3; i < 6; i++) EXPECT_EQ(lines[i]["outcome"], "not run");
  // Each board that was playing got the terminator command after the signal;
  // the others were never connected to.
  for (int b = 1; b <= 3; b++) {
    SCOPED_TRACE(b);
    std::string prefix = std::to_string(b) + ":1 ";
    std::string text =
        wait_transcript_line(dir.file("transcript"), prefix + "recv 13 \"<END_QUARN/>\\n\"", 5000);
    EXPECT_NE(text.find(prefix + "recv 13 \"<END_QUARN/>\\n\""), std::string::npos);
  }
  EXPECT_EQ(stat_of("accepted", 3), 3);
}

// A script that would stop on every board alike (a syntax error at line 3, a
// value that no source defines) is found before any board is contacted: the
// problems as --check prints them, no connection, no log directory, no JSON
// lines, status 3.
TEST_F(FleetSimTest, ScriptProblemsReachNoBoard) {
  start(3, "");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
    const char* count;
  };
  auto missing = [this](size_t b) {
    return "board '" + board[b] +
           "': script.xml:2:18: A value named in the script is not defined: ${PW}\n";
  };
  const Case cases[] = {
      {"a syntax error at line 3",
       "<GET_FW_VERSION/>\n<SET_POWER STATE=\"on\"/>\nx<END_QUARN/>\n",
       {},
       "every board: script.xml:3:1: Unknown symbol or invalid character groupings in input\n",
       "1 problem"},
      {"a value not defined",
       "<GET_FW_VERSION/>\n<LOGIN PASSWORD=\"${PW}\"/>\n<END_QUARN/>\n",
       {{"VELTRAX_VALUES", "env"}},
       missing(1) + missing(2) + missing(3),
       "3 problems"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("script.xml"), c.script);
    RunOptions opts = options();
    opts.env.insert(opts.env.end(), c.env.begin(), c.env.end());
    RunResult r = run_binary(VELTRAX_FLEET_BIN,
                             {"--logs=logs", "--json=out.json", "--unreached=unreached",
                              "--canary=1", "boards", "script.xml"},
                             opts);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, std::string("veltrax-fleet: checked 'script.xml' for 3 boards: ") + c.count +
                         " found\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.json")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("unreached")));
  }
  // The simulator's own record: not one connection.
  EXPECT_EQ(stat_of("accepted", 0), 0);
  EXPECT_EQ(read_file(dir.file("transcript")), "");
}

// Values that the children read from the environment (VELTRAX_VALUES=env,
// as the Ansible collection hands them) are read by the check before the play
// too: the script's places have their values, and every board plays with them.
TEST_F(FleetSimTest, ValuesOfTheEnvironmentPassTheCheckBeforePlay) {
  start(2, "");
  write_known({});
  write_file(dir.file("boards"), board[1] + "\n" + board[2] + "\n");
  write_file(dir.file("script.xml"), "<LOGIN PASSWORD=\"${PW}\"/>\n<END_QUARN/>\n");
  RunOptions opts = options();
  opts.env.push_back({"VELTRAX_VALUES", "env"});
  opts.env.push_back({"VELTRAX_VALUE_PW", "env-pw"});
  RunResult r = run_binary(VELTRAX_FLEET_BIN,
                           {"--logs=logs", "--progress=never", "boards", "script.xml"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stat_of("accepted", 2), 2);
  for (int b = 1; b <= 2; b++) {
    SCOPED_TRACE(b);
    std::vector<std::string> lines = session(b, 1);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "recv 27 \"<LOGIN PASSWORD=\\\"env-pw\\\"/>\\n\""),
        lines.end());
  }
}

// The boards that failed play again from the list once the fault is gone;
// the others are not played again.
TEST_F(FleetSimTest, FailedListPlaysAgainOnceFixed) {
  start(8, "");
  write_known({2, 6});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  RunResult first = run_binary(
      VELTRAX_FLEET_BIN, {"--logs=logs", "--failed=failed", "boards", "script.xml"}, options());
  EXPECT_EQ(first.status, 3);
  EXPECT_EQ(read_file(dir.file("failed")), board[2] + "\n" + board[6] + "\n");

  write_known({});
  RunResult again = run_binary(
      VELTRAX_FLEET_BIN,
      {"--logs=logs", "--json=again.json", "--failed=failed-again", "failed", "script.xml"},
      options());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(std::regex_replace(again.out.substr(0, again.out.find("\nslowest:")),
                               std::regex("^2 boards in [0-9]+\\.[0-9] s:"), "2 boards in T s:"),
            "2 boards in T s: 2 ok, 0 failed\n  2 ok\n");
  EXPECT_EQ(read_file(dir.file("failed-again")), "");
  std::vector<json> lines = json_lines("again.json");
  ASSERT_EQ(lines.size(), 2u);
  for (const json& line : lines) EXPECT_EQ(line["outcome"], "ok");
  // Boards 2 and 6 had two connections (refused, then played); every other
  // board had one.
  EXPECT_EQ(stat_of("accepted", 10), 10);
  std::string transcript = read_file(dir.file("transcript"));
  for (size_t b = 1; b < board.size(); b++) {
    SCOPED_TRACE(b);
    bool second = transcript.find("\n" + std::to_string(b) + ":2 accept\n") != std::string::npos;
    EXPECT_EQ(second, b == 2 || b == 6);
  }
}

// The boards of a simulated fleet that accepted connection c, in the order
// the transcript shows them.
std::vector<int> boards_connected(const std::string& transcript, int c = 1) {
  std::vector<int> found;
  std::regex accept("^([0-9]+):" + std::to_string(c) + " accept$");
  for (const std::string& line : lines_of(transcript)) {
    std::smatch m;
    if (std::regex_match(line, m, accept)) found.push_back(std::stoi(m[1]));
  }
  return found;
}

// The summary without its wall time and without the slowest boards, whose
// times the machine decides.
std::string summary_of(const std::string& out) {
  size_t slowest = out.find("\nslowest:\n");
  std::string summary = slowest == std::string::npos ? out : out.substr(0, slowest + 1);
  return std::regex_replace(summary, std::regex("^([0-9]+ boards in )[0-9]+\\.[0-9]( s)"), "$1T$2");
}

// A canary group of 3 with board 2 refusing a command: the three canaries
// end, and no later board is ever connected to.
TEST_F(FleetSimTest, CanaryThatFailsStopsTheRollOut) {
  start(8, "board 2 name SET_POWER status 0023\n");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  RunResult r = run_binary(VELTRAX_FLEET_BIN,
                           {"--list-all", "--canary=3", "--jobs=3", "--logs=logs",
                            "--json=out.json", "--progress=never", "boards", "script.xml"},
                           options());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  std::string not_run;
  for (size_t b = 4; b < board.size(); b++)
    not_run += "  " + board[b] + "  a canary board failed\n";
  EXPECT_EQ(summary_of(r.out),
            "8 boards in T s, stopped because a canary board failed: 2 ok, 6 failed\n"
            "  2 ok\n"
            "  1 board error\n"
            "  5 not run\n"
            "\n"
            "board error:\n"
            "  " +
                board[2] +
                "  0x0023 Command failed (line 2, command SET_POWER)\n"
                "not run:\n" +
                not_run + "\n");
  std::vector<int> connected = boards_connected(read_file(dir.file("transcript")));
  std::sort(connected.begin(), connected.end());
  EXPECT_EQ(connected, (std::vector<int>{1, 2, 3}));
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 3; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["board"], board[i + 1]);
    EXPECT_EQ(lines[i]["outcome"], "not run");
    EXPECT_EQ(lines[i]["error"]["message"], "a canary board failed");
    EXPECT_EQ(lines[i]["sent"], 0);
  }
}

// 20 of 30 boards refuse a command: once the limit is reached no further
// board starts; at most the limit plus --jobs boards ever ran, and every
// other board is not run, saying why.
TEST_F(FleetSimTest, FailureLimitStopsTheRollOut) {
  start(30, "board 1-20 name SET_POWER status 0023\n");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  struct Case {
    const char* option;
    int limit;
  };
  const Case cases[] = {{"--max-failures=5", 5}, {"--max-failures=10%", 3}};
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunResult r = run_binary(VELTRAX_FLEET_BIN,
                             {"--list-all", c.option, "--jobs=4", "--logs=logs", "--json=out.json",
                              "--progress=never", "boards", "script.xml"},
                             options());
    EXPECT_EQ(r.status, 3);
    std::string reason = "stopped after " + std::to_string(c.limit) + " failures";
    std::vector<std::string> out = lines_of(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::regex_match(
        out[0], std::regex("30 boards in [0-9]+\\.[0-9] s, " + reason + ": 0 ok, 30 failed")))
        << out[0];
    std::vector<json> lines = json_lines("out.json");
    ASSERT_EQ(lines.size(), 30u);
    int ran = 0;
    int failed = 0;
    std::string not_run;
    for (const json& line : lines) {
      if (line["outcome"] == "not run") {
        EXPECT_EQ(line["error"]["message"], reason);
        EXPECT_EQ(line["sent"], 0);
        not_run += "  " + line["board"].get<std::string>() + "  " + reason + "\n";
        continue;
      }
      ran++;
      if (line["outcome"] == "board error") failed++;
    }
    EXPECT_GE(failed, c.limit);
    EXPECT_LE(ran, c.limit + 4);
    EXPECT_NE(r.out.find("\nnot run:\n" + not_run), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  " + std::to_string(30 - ran) + " not run\n"), std::string::npos);
    // The simulator counts the boards that ran as connections.
    connections += ran;
    EXPECT_EQ(stat_of("accepted", connections), connections);
  }
}

// --rate=50 over 100 boards: the boards connect 20 ms apart (less a margin
// for the start of each veltrax), and the whole takes about 2 s.
TEST_F(FleetSimTest, StartRateSpacesTheConnections) {
  start(100, "");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  Background bg;
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_background(
      VELTRAX_FLEET_BIN, {"--rate=50", "--logs=logs", "--progress=never", "boards", "script.xml"},
      options(), "", false, &bg));
  // Each connection's time, as the transcript shows its accept line: what
  // the file gained is read every millisecond until the hundredth board is in.
  std::vector<double> accepted_ms;
  std::ifstream transcript(dir.file("transcript"));
  std::string pending;
  for (int i = 0; i < 20000 && accepted_ms.size() < 100; i++) {
    char chunk[4096];
    transcript.clear();
    while (transcript.read(chunk, sizeof chunk) || transcript.gcount() > 0) {
      pending.append(chunk, static_cast<size_t>(transcript.gcount()));
      if (transcript.gcount() < static_cast<std::streamsize>(sizeof chunk)) break;
    }
    double now =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      if (pending.compare(0, end, ":1 accept", 0) != 0 && end > 9 &&
          pending.compare(end - 9, 9, ":1 accept") == 0) {
        accepted_ms.push_back(now);
      }
      pending.erase(0, end + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RunResult r = finish_background(&bg, 60);
  double took_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(accepted_ms.size(), 100u);
  // A board takes a varying time from its start to its connection on a
  // busy machine (under a sanitizer more so), so a single gap can be short
  // after a long one; any fifty gaps in a row span 1,000 ms, less a margin of
  // 300 ms for one board that connected late. Without the rate the hundred
  // boards connect within a few hundred milliseconds.
  for (size_t i = 50; i < accepted_ms.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(accepted_ms[i] - accepted_ms[i - 50], 700.0);
  }
  // 99 gaps of 20 ms at least between the first connection and the last.
  EXPECT_GE(accepted_ms.back() - accepted_ms.front(), 99 * 20.0 - 100);
  EXPECT_GE(took_ms, 1980.0);
  // A rate read as a slower one (a start a second) would take minutes.
  EXPECT_LT(took_ms, 15000.0);
}

// A run interrupted between two starts, then resumed from its JSON lines:
// over the two runs every board plays the script once, and the boards that
// ended ok are never contacted again; a resume of the resumed run plays
// nothing.
TEST_F(FleetSimTest, InterruptedRunResumed) {
  start(6, "");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  Background bg;
  ASSERT_TRUE(start_background(
      VELTRAX_FLEET_BIN,
      {"--rate=1", "--logs=logs", "--json=first.json", "--progress=never", "boards", "script.xml"},
      options(), "", false, &bg));
  // Board 2 starts a second after board 1, board 3 a second later: the
  // signal comes between the two, however busy the machine, once the fleet
  // has written board 2's line (its session's close comes before its run
  // has ended).
  wait_transcript_line(dir.file("transcript"), "2:1 close peer", 5000);
  for (int waited = 0; waited < 5000 && lines_of(read_file(dir.file("first.json"))).size() < 2;
       waited += 10) {
    usleep(10000);
  }
  kill(bg.pid, SIGTERM);
  RunResult first = finish_background(&bg, 30);
  EXPECT_EQ(first.status, 128 + SIGTERM);
  std::vector<json> lines = json_lines("first.json");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["outcome"], "ok");
  EXPECT_EQ(lines[1]["outcome"], "ok");
  for (size_t i = 2; i < 6; i++) EXPECT_EQ(lines[i]["outcome"], "not run");

  RunResult again =
      run_binary(VELTRAX_FLEET_BIN,
                 {"--resume=first.json", "--logs=logs", "--json=again.json",
                  "--unreached=unreached", "--progress=never", "boards", "script.xml"},
                 options());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(summary_of(again.out),
            "6 boards in T s: 4 ok, 2 skipped, 0 failed\n  4 ok\n  2 skipped\n\n");
  lines = json_lines("again.json");
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(lines[i], (json{{"board", board[i + 1]},
                              {"status", nullptr},
                              {"outcome", "skipped"},
                              {"error", nullptr},
                              {"reply", nullptr},
                              {"where", nullptr},
                              {"commands", 0},
                              {"sent", 0},
                              {"seconds", nullptr},
                              {"tls", nullptr},
                              {"pin", nullptr},
                              {"trust", nullptr},
                              {"log", nullptr}}));
  }
  for (size_t i = 2; i < 6; i++) EXPECT_EQ(lines[i]["outcome"], "ok");
  // Skipped boards are done: not in the list that is safe to play again.
  EXPECT_EQ(read_file(dir.file("unreached")), "");

  RunResult third =
      run_binary(VELTRAX_FLEET_BIN,
                 {"--resume=again.json", "--logs=logs", "--progress=never", "boards", "script.xml"},
                 options());
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(summary_of(third.out), "6 boards in T s: 0 ok, 6 skipped, 0 failed\n  6 skipped\n");

  // One connection per board over the three runs, each the whole script once.
  std::string transcript = wait_transcript_line(dir.file("transcript"), "6:1 close peer", 5000);
  std::vector<int> connected = boards_connected(transcript);
  std::sort(connected.begin(), connected.end());
  EXPECT_EQ(connected, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(boards_connected(transcript, 2).empty());
  for (int b = 1; b <= 6; b++) {
    SCOPED_TRACE(b);
    EXPECT_EQ(session(b, 1).size(), 10u);
  }
}

// --unreached lists exactly the boards to which no command was written: no
// connection, no trust, never started; not those that a command reached.
TEST_F(FleetSimTest, UnreachedListsTheBoardsNothingReached) {
  // Board 2's recorded key is another board's; board 3 refuses SET_POWER;
  // the fourth line is a closed port. The third failure stops the run.
  start(6, "board 3 name SET_POWER status 0023\n");
  write_known({2});
  std::string closed = "127.0.0.1:" + std::to_string(closed_loopback_port());
  std::vector<std::string> listed = {board[1], board[2], board[3], closed,
                                     board[4], board[5], board[6]};
  std::string list;
  for (const std::string& b : listed) list += b + "\n";
  write_file(dir.file("boards"), list);
  RunResult r = run_binary(
      VELTRAX_FLEET_BIN,
      {"--jobs=1", "--max-failures=3", "--logs=logs", "--json=out.json", "--unreached=unreached",
       "--failed=failed", "--progress=never", "boards", "script.xml"},
      options());
  EXPECT_EQ(r.status, 3);
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), 7u);
  const char* outcomes[] = {"ok",      "untrusted", "board error", "connection failed",
                            "not run", "not run",   "not run"};
  const int sent[] = {3, 0, 2, 0, 0, 0, 0};
  std::string with_nothing_sent;
  for (size_t i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["board"], listed[i]);
    EXPECT_EQ(lines[i]["outcome"], outcomes[i]);
    EXPECT_EQ(lines[i]["sent"], sent[i]);
    if (lines[i]["sent"] == 0) with_nothing_sent += listed[i] + "\n";
  }
  EXPECT_EQ(read_file(dir.file("unreached")),
            board[2] + "\n" + closed + "\n" + board[4] + "\n" + board[5] + "\n" + board[6] + "\n");
  EXPECT_EQ(read_file(dir.file("unreached")), with_nothing_sent);
  // The failed list holds board 3 too, which a command reached.
  EXPECT_EQ(read_file(dir.file("failed")), board[2] + "\n" + board[3] + "\n" + closed + "\n" +
                                               board[4] + "\n" + board[5] + "\n" + board[6] + "\n");
}

// The names in a directory, sorted, each with its mode.
std::vector<std::string> entries_of(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", mode_of(e.path().string()));
    names.push_back(e.path().filename().string() + " " + mode);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Without --logs each run writes into a directory of its own, which holds
// each board's log and the run's records; a second run keeps the first's and
// moves latest.
TEST_F(FleetSimTest, RunDirectoryKeepsEveryRun) {
  start(2, "board 2 name SET_POWER status 0023 message \"Power control is locked\"\n");
  write_known({});
  std::string closed = "127.0.0.1:" + std::to_string(closed_loopback_port());
  write_file(dir.file("boards"), board[1] + "\n" + board[2] + "\n" + closed + "\n");
  RunResult first = run_binary(
      VELTRAX_FLEET_BIN,
      {"--json=copy.json", "--failed=copy.failed", "--progress=never", "boards", "script.xml"},
      options());
  EXPECT_EQ(first.status, 3);
  EXPECT_EQ(first.err, "");
  std::string latest = std::filesystem::read_symlink(dir.file("veltrax-runs/latest")).string();
  EXPECT_TRUE(std::regex_match(latest, std::regex("[0-9]{8}-[0-9]{6}"))) << latest;
  std::string run = dir.file("veltrax-runs/" + latest) + "/";
  EXPECT_EQ(mode_of(dir.file("veltrax-runs")), 0700);
  EXPECT_EQ(mode_of(run), 0700);
  std::vector<std::string> want = {board[1] + " 0600", board[2] + " 0600",   closed + " 0600",
                                   "failed 0600",      "results.jsonl 0600", "summary.txt 0600",
                                   "unreached 0600",   "report.html 0600"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries_of(run), want);
  EXPECT_EQ(read_file(run + "summary.txt"), first.out);
  EXPECT_EQ(read_file(run + "results.jsonl"), read_file(dir.file("copy.json")));
  EXPECT_EQ(read_file(run + "failed"), board[2] + "\n" + closed + "\n");
  EXPECT_EQ(read_file(dir.file("copy.failed")), board[2] + "\n" + closed + "\n");
  EXPECT_EQ(read_file(run + "unreached"), closed + "\n");
  std::map<std::string, json> by_board;
  for (const json& line : json_lines("copy.json")) by_board[line["board"]] = line;
  ASSERT_EQ(by_board.size(), 3u);
  EXPECT_EQ(by_board[board[1]]["outcome"], "ok");
  EXPECT_EQ(by_board[board[1]]["log"], "./veltrax-runs/" + latest + "/" + board[1]);
  EXPECT_EQ(by_board[board[2]]["reply"],
            (json{{"status", "0x0023"}, {"message", "Power control is locked"}}));
  EXPECT_EQ(by_board[closed]["outcome"], "connection failed");
  EXPECT_NE(read_file(run + board[2]).find("Power control is locked"), std::string::npos);

  // The second run: its own directory, the first one untouched.
  std::string first_summary = read_file(run + "summary.txt");
  std::string first_log = read_file(run + board[1]);
  write_file(dir.file("boards"), board[1] + "\n");
  RunResult second =
      run_binary(VELTRAX_FLEET_BIN, {"--progress=never", "boards", "script.xml"}, options());
  EXPECT_EQ(second.status, 0);
  std::string newer = std::filesystem::read_symlink(dir.file("veltrax-runs/latest")).string();
  EXPECT_NE(newer, latest);
  EXPECT_TRUE(std::regex_match(newer, std::regex("[0-9]{8}-[0-9]{6}(-2)?"))) << newer;
  EXPECT_EQ(read_file(dir.file("veltrax-runs/" + newer + "/summary.txt")), second.out);
  EXPECT_EQ(read_file(dir.file("veltrax-runs/" + newer + "/failed")), "");
  EXPECT_EQ(read_file(run + "summary.txt"), first_summary);
  EXPECT_EQ(read_file(run + board[1]), first_log);
  EXPECT_EQ(entries_of(dir.file("veltrax-runs")).size(), 3u);  // two runs and latest
}

// A link or a named pipe planted in a board's log's place: the board's run
// refuses its log and touches nothing, and the other boards go on.
TEST_F(FleetSimTest, PlantedLogs) {
  start(3, "");
  write_known({});
  std::string list;
  for (size_t b = 1; b < board.size(); b++) list += board[b] + "\n";
  write_file(dir.file("boards"), list);
  std::filesystem::create_directories(dir.file("logs"));
  chmod(dir.file("logs").c_str(), 0700);
  write_file(dir.file("target"), "not a log\n");
  chmod(dir.file("target").c_str(), 0644);
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("logs/" + board[1]).c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("logs/" + board[2]).c_str(), 0600), 0);
  RunResult r = run_binary(
      VELTRAX_FLEET_BIN,
      {"--logs=logs", "--json=out.json", "--progress=never", "boards", "script.xml"}, options());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(read_file(dir.file("target")), "not a log\n");
  EXPECT_EQ(mode_of(dir.file("target")), 0644);
  struct stat st;
  ASSERT_EQ(lstat(dir.file("logs/" + board[2]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::map<std::string, json> by_board;
  for (const json& line : json_lines("out.json")) by_board[line["board"]] = line;
  for (size_t b : {1u, 2u}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(by_board[board[b]]["outcome"], "refused");
    EXPECT_EQ(by_board[board[b]]["error"],
              (json{{"code", nullptr}, {"message", "Cannot open output file"}}));
  }
  EXPECT_EQ(by_board[board[3]]["outcome"], "ok");
  // Neither refused board was reached.
  EXPECT_EQ(stat_of("accepted", 1), 1);
}

}  // namespace
