// veltrax-fleet --keyscan: the pin line and the facts read from a probe's
// result, the summary and the exit status byte for byte, the command lines it
// refuses; then the real binaries against simulated boards: the output as a
// pin file, no byte of the exchange sent, changed keys, --record, and the
// certificates, keys and protocol versions that the summary lists.
#include "keyscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "certs.h"
#include "files.h"
#include "fleet.h"
#include "fleet_runner.h"
#include "loopback.h"
#include "process.h"
#include "sim_process.h"

namespace {

using json = nlohmann::ordered_json;

const std::string kPinA = "sha256//" + std::string(43, 'A') + "=";
const std::string kPinB = "sha256//" + std::string(43, 'B') + "=";

// A probe's result as veltrax writes it, reached unless outcome says
// otherwise; recorded is the state, and the pin recorded for a changed key.
json probe_result(const std::string& board, const std::string& state, const char* outcome = "ok",
                  const std::string& pin = kPinA) {
  json recorded = nullptr;
  if (!state.empty()) {
    recorded = {{"state", state},
                {"pin", state == "match"     ? json(pin)
                        : state == "changed" ? json(kPinB)
                                             : json()}};
  }
  return {{"board", board},
          {"status", 0},
          {"outcome", outcome},
          {"error", nullptr},
          {"seconds", 0.01},
          {"pin", pin.empty() ? json() : json(pin)},
          {"tls", {{"version", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}}},
          {"key", {{"type", "EC"}, {"bits", 256}}},
          {"certificate",
           {{"subject", "CN=b"},
            {"issuer", "CN=b"},
            {"not_before", "2026-01-01T00:00:00Z"},
            {"not_after", "2027-01-01T00:00:00Z"},
            {"days_left", 300},
            {"self_signed", true}}},
          {"verified", false},
          {"recorded", recorded}};
}

fleet_board named(const std::string& name, outcome o = OUTCOME_OK, const char* message = "") {
  fleet_board b;
  b.name = name;
  b.result = o;
  b.message = message;
  b.tries = 1;
  return b;
}

class KeyscanTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_fleet_state();
    keyscan_mode = true;
  }
  void TearDown() override { reset_fleet_state(); }

  // Adds a board that ended as result says.
  void add(const fleet_board& b, const json& result) {
    boards.push_back(b);
    scanned_keys.push_back(read_scanned_key(result));
  }
};

TEST_F(KeyscanTest, PinLineOfEachResult) {
  struct Case {
    const char* name;
    std::string board;
    json result;
    outcome o;
    std::string line;
  };
  json no_pin = probe_result("b", "new");
  no_pin["pin"] = nullptr;
  json bad_pin = probe_result("b", "new");
  bad_pin["pin"] = "sha256//short";
  const Case cases[] = {
      {"new, with its port", "10.0.0.5:8443", probe_result("", "new"), OUTCOME_OK,
       "10.0.0.5:8443 " + kPinA + "\n"},
      {"match", "10.0.0.5:8443", probe_result("", "match"), OUTCOME_OK,
       "10.0.0.5:8443 " + kPinA + "\n"},
      {"port 443 is no part of the key", "10.0.0.5:443", probe_result("", "new"), OUTCOME_OK,
       "10.0.0.5 " + kPinA + "\n"},
      {"a dotted address as the connection reads it", "010.0.0.5x:8443", probe_result("", "new"),
       OUTCOME_OK, "10.0.0.5:8443 " + kPinA + "\n"},
      {"IPv6 in its shortest form", "[0:0::1]:8443", probe_result("", "new"), OUTCOME_OK,
       "[::1]:8443 " + kPinA + "\n"},
      {"a name in lower case, without its dot", "Board.Example.", probe_result("", "new"),
       OUTCOME_OK, "board.example " + kPinA + "\n"},
      {"changed: standard error only", "10.0.0.5", probe_result("", "changed"), OUTCOME_OK, ""},
      {"not reached", "10.0.0.5", probe_result("", "new"), OUTCOME_HANDSHAKE_FAILED, ""},
      {"no pin", "10.0.0.5", no_pin, OUTCOME_OK, ""},
      {"a pin of the wrong form", "10.0.0.5", bad_pin, OUTCOME_OK, ""},
      {"a name no line can hold", "#board", probe_result("", "new"), OUTCOME_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pin_line_of(named(c.board, c.o), read_scanned_key(c.result)), c.line);
  }
}

TEST_F(KeyscanTest, FactsOfAResult) {
  json r = probe_result("b", "changed");
  r["tls"] = {{"version", "TLSv1"}, {"cipher", "ECDHE-RSA-AES256-SHA"}};
  r["key"] = {{"type", "RSA"}, {"bits", 1024}};
  r["certificate"]["days_left"] = -2;
  r["verified"] = true;
  scanned_key k = read_scanned_key(r);
  EXPECT_EQ(k.pin, kPinA);
  EXPECT_EQ(k.tls_version, "TLSv1");
  EXPECT_EQ(k.key_type, "RSA");
  EXPECT_EQ(k.key_bits, 1024);
  EXPECT_TRUE(k.has_certificate);
  EXPECT_EQ(k.not_after, "2027-01-01T00:00:00Z");
  EXPECT_EQ(k.days_left, -2);
  EXPECT_TRUE(k.verified);
  EXPECT_EQ(k.state, SCANNED_CHANGED);
  EXPECT_EQ(k.recorded_pin, kPinB);
  // A line that is no probe's (a run's, or the fleet's own) reads as nothing reached.
  for (const json& other : {json::parse(R"({"board":"b","outcome":"ok","pin":null,"tls":null})"),
                            json("text"), json()}) {
    scanned_key none = read_scanned_key(other);
    EXPECT_EQ(none.pin, "");
    EXPECT_FALSE(none.has_certificate);
    EXPECT_EQ(none.state, SCANNED_UNKNOWN);
  }
}

// A fleet of every kind: two keys as recorded or new, a changed one, an
// expired and a soon-expiring certificate, a small RSA key and a small EC key
// (refused by the key floor, so not reached), a board of TLS 1.0 only, and
// one not reached after three tries.
TEST_F(KeyscanTest, SummaryAndStatus) {
  add(named("10.0.0.1"), probe_result("10.0.0.1", "match"));
  add(named("10.0.0.2"), probe_result("10.0.0.2", "new"));
  json changed = probe_result("10.0.0.3", "changed");
  changed["verified"] = true;
  add(named("10.0.0.3"), changed);
  json expired = probe_result("10.0.0.4", "new");
  expired["certificate"]["days_left"] = -1;
  expired["certificate"]["not_after"] = "2026-12-17T10:00:00Z";
  add(named("10.0.0.4"), expired);
  json soon = probe_result("board-with-a-long-name.example.com", "new");
  soon["certificate"]["days_left"] = 29;
  add(named("board-with-a-long-name.example.com"), soon);
  json month = probe_result("10.0.0.6", "new");
  month["certificate"]["days_left"] = 30;
  add(named("10.0.0.6"), month);
  json small_rsa = probe_result("10.0.0.7", "new");
  small_rsa["key"] = {{"type", "RSA"}, {"bits", 1024}};
  add(named("10.0.0.7"), small_rsa);
  json small_ec = probe_result("10.0.0.8", "", "untrusted");
  small_ec["key"] = {{"type", "EC"}, {"bits", 192}};
  add(named("10.0.0.8", OUTCOME_UNTRUSTED, "The board's certificate is not trusted"), small_ec);
  json old = probe_result("10.0.0.9", "new");
  old["tls"] = {{"version", "TLSv1"}, {"cipher", "ECDHE-ECDSA-AES256-SHA"}};
  add(named("10.0.0.9"), old);
  add(named("10.0.0.10", OUTCOME_CONNECTION_FAILED, "Connection refused"), json());
  boards.back().tries = 3;

  EXPECT_EQ(keyscan_summary(2345),
            "10 boards in 2.3 s: 8 reached, 2 not reached\n"
            "   8 reached\n"
            "   1 connection failed\n"
            "   1 untrusted\n"
            "\n"
            "changed keys (an impostor, or a renewal: see docs/trust.md):\n"
            "  10.0.0.3  presented " +
                kPinA + ", recorded " + kPinB +
                "; an authority vouches for the presented key\n"
                "\n"
                "not reached:\n"
                "  10.0.0.8   untrusted: The board's certificate is not trusted\n"
                "  10.0.0.10  connection failed: Connection refused (3 tries)\n"
                "\n"
                "certificates that have expired or expire within 30 days:\n"
                "  10.0.0.4                          expired at 2026-12-17T10:00:00Z\n"
                "  board-with-a-long-name.example.com  expires at 2027-01-01T00:00:00Z (29 days "
                "left)\n"
                "\n"
                "keys under 2048 bits (RSA) or 224 bits (EC):\n"
                "  10.0.0.7  RSA 1024 bits\n"
                "  10.0.0.8  EC 192 bits\n"
                "\n"
                "boards that speak only TLS 1.0 or 1.1:\n"
                "  10.0.0.9  TLSv1\n");
  EXPECT_EQ(keyscan_status(), FLEET_NOT_ALL_OK);

  // --record counts the keys its probes added.
  keyscan_record = true;
  keyscan_pin_file = "/etc/veltrax/known_boards";
  json added = probe_result("10.0.0.11", "new");
  added["recorded"]["added"] = true;
  add(named("10.0.0.11"), added);
  std::string summary = keyscan_summary(0);
  EXPECT_EQ(summary.substr(summary.rfind("\n\n")),
            "\n\nrecorded 1 new key in /etc/veltrax/known_boards\n");
}

TEST_F(KeyscanTest, StatusIsZeroOnlyWhenEveryBoardWasReachedAndNoKeyChanged) {
  struct Case {
    const char* name;
    std::vector<std::pair<outcome, std::string>> ends;  // each board's outcome and state
    int status;
  };
  const Case cases[] = {
      {"all reached, recorded or new", {{OUTCOME_OK, "match"}, {OUTCOME_OK, "new"}}, 0},
      {"a changed key", {{OUTCOME_OK, "match"}, {OUTCOME_OK, "changed"}}, 3},
      {"a board timed out", {{OUTCOME_OK, "match"}, {OUTCOME_TIMED_OUT, ""}}, 3},
      {"a board refused up front", {{OUTCOME_OK, "new"}, {OUTCOME_REFUSED, ""}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [o, state] : c.ends) add(named("b", o), probe_result("b", state));
    EXPECT_EQ(keyscan_status(), c.status);
  }
}

TEST_F(KeyscanTest, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the message before the line pointing to --help
  };
  const Case cases[] = {
      {"BOARDS alone", {"--keyscan", "b"}, FLEET_CONTINUE, ""},
      {"with --record and the fleet's options",
       {"--keyscan", "--record", "--jobs=3", "--json=j", "b"},
       FLEET_CONTINUE,
       ""},
      {"no BOARDS", {"--keyscan"}, FLEET_USAGE, "missing BOARDS"},
      {"a SCRIPT",
       {"--keyscan", "b", "s"},
       FLEET_USAGE,
       "unexpected argument 's' (--keyscan takes no SCRIPT)"},
      {"--record alone", {"--record", "b", "s"}, FLEET_USAGE, "--record goes with --keyscan only"},
      {"--check",
       {"--keyscan", "--check", "b"},
       FLEET_USAGE,
       "--keyscan and --check exclude each other"},
      {"--values", {"--keyscan", "--values=v", "b"}, FLEET_USAGE, "--keyscan takes no --values"},
      {"--values-dir",
       {"--keyscan", "--values-dir=d", "b"},
       FLEET_USAGE,
       "--keyscan takes no --values-dir"},
  };
  unsetenv("VELTRAX_CONNECT_TIMEOUT");
  unsetenv("VELTRAX_REPLY_TIMEOUT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fleet_state();
    std::vector<std::string> arguments = c.args;
    arguments.insert(arguments.begin(), "veltrax-fleet");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status = fleet_args(static_cast<int>(argv.size() - 1), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    if (c.status == FLEET_CONTINUE) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(keyscan_mode);
      EXPECT_STREQ(boards_path, "b");
      // A keyscan is played by the engine chosen, the fork engine by default.
      EXPECT_EQ(fleet_engine, ENGINE_FORK);
    } else {
      EXPECT_EQ(err,
                "veltrax-fleet: " + c.err + "\nTry 'veltrax-fleet --help' for more information.\n");
    }
  }
}

// The real binaries: veltrax-fleet --keyscan and its veltrax probes against
// orvid-sim, in a directory of the test's own.
class KeyscanSimTest : public testing::Test {
 protected:
  // Starts a simulator of n boards; their addresses and pins are read back
  // from the files it writes.
  void start_fleet(SimProcess* s, int n, std::vector<std::string> args = {}) {
    args.insert(args.end(),
                {"--boards", std::to_string(n), "--boards-file", dir.file("sim-boards"),
                 "--known-boards", dir.file("sim-known"), "--transcript", dir.file("transcript")});
    std::string err;
    ASSERT_TRUE(start_sim(s, ORVID_SIM_BIN, args, &err)) << err;
    board = lines_of(read_file(dir.file("sim-boards")));
    known = lines_of(read_file(dir.file("sim-known")));
    ASSERT_EQ(board.size(), static_cast<size_t>(n));
    ASSERT_EQ(known.size(), static_cast<size_t>(n));
  }

  // Starts one board that serves the certificate and key of creds.
  void start_board(SimProcess* s, const std::string& name, BoardCreds* creds,
                   std::vector<std::string> args = {}) {
    if (creds != nullptr) {
      ASSERT_TRUE(write_cert_pem(dir.file(name + ".pem"), creds->cert.get()));
      ASSERT_TRUE(write_key_pem(dir.file(name + ".key"), creds->key.get()));
      args.insert(args.end(),
                  {"--cert", dir.file(name + ".pem"), "--key", dir.file(name + ".key")});
    }
    std::string err;
    ASSERT_TRUE(start_sim(s, ORVID_SIM_BIN, args, &err)) << err;
  }

  // Runs veltrax-fleet in the test's directory with env on a clean
  // environment (no HOME: no pin file unless env names one).
  RunResult keyscan(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions opts;
    opts.cwd = dir.path();
    env.emplace_back("TMPDIR", dir.path());
    opts.env = env;
    std::vector<std::string> all = {"--keyscan", "--progress=never"};
    all.insert(all.end(), args.begin(), args.end());
    return run_binary(VELTRAX_FLEET_BIN, all, opts);
  }

  std::vector<json> json_lines(const std::string& name) {
    std::vector<json> parsed;
    for (const std::string& line : lines_of(read_file(dir.file(name)))) {
      parsed.push_back(json::parse(line, nullptr, false));
      EXPECT_TRUE(parsed.back().is_object()) << line;
    }
    return parsed;
  }

  ScopedTempDir dir;
  std::vector<std::string> board;  // the simulator's boards, in order
  std::vector<std::string> known;  // its known-boards lines, in order
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The summary with its wall time as T.
std::string timeless(const std::string& summary) {
  return std::regex_replace(summary, std::regex("^([0-9]+ boards?) in [0-9]+\\.[0-9] s:"),
                            "$1 in T s:");
}

// A new fleet pinned in one command: the output is the simulator's own
// known-boards file, line for line, and no board received a byte of the
// exchange: each session is a handshake and the tool's close notify.
TEST_F(KeyscanSimTest, OutputIsThePinFile) {
  SimProcess sim;
  start_fleet(&sim, 6);
  write_file(dir.file("boards"), read_file(dir.file("sim-boards")));
  RunResult r = keyscan({"--jobs=4", "--json=out.json", "boards"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sorted(lines_of(r.out)), sorted(known));
  EXPECT_EQ(timeless(r.err), "6 boards in T s: 6 reached, 0 not reached\n  6 reached\n");
  for (size_t b = 1; b <= board.size(); b++) {
    SCOPED_TRACE(b);
    std::string c = std::to_string(b) + ":1";
    std::string text = wait_transcript_line(dir.file("transcript"), c + " close peer");
    std::vector<std::string> session;
    for (const std::string& line : lines_of(text)) {
      if (line.rfind(c + " ", 0) == 0) session.push_back(line);
    }
    EXPECT_EQ(session,
              (std::vector<std::string>{c + " accept", c + " tls TLSv1.3 TLS_AES_256_GCM_SHA384",
                                        c + " close peer"}));
  }
  // Each board's result: nothing recorded anywhere, the simulator's own
  // certificate, its key.
  std::vector<json> lines = json_lines("out.json");
  ASSERT_EQ(lines.size(), board.size());
  // The run's directory keeps the same lines, and each probe's log.
  EXPECT_EQ(read_file(dir.file("veltrax-runs/latest/results.jsonl")),
            read_file(dir.file("out.json")));
  EXPECT_TRUE(file_exists(dir.file("veltrax-runs/latest/" + board[0])));
  for (const json& line : lines) {
    std::string name = line["board"];
    SCOPED_TRACE(name);
    EXPECT_EQ(line["outcome"], "ok");
    EXPECT_EQ(
        name + " " + line["pin"].get<std::string>(),
        known[static_cast<size_t>(std::find(board.begin(), board.end(), name) - board.begin())]);
    EXPECT_EQ(line["key"], json({{"type", "EC"}, {"bits", 256}}));
    EXPECT_EQ(line["certificate"]["subject"], "CN=orvid-sim");
    EXPECT_EQ(line["certificate"]["self_signed"], true);
    // A year from its start, less the time since: 365 within the second.
    EXPECT_GE(line["certificate"]["days_left"], 364);
    EXPECT_LE(line["certificate"]["days_left"], 365);
    EXPECT_EQ(line["verified"], false);
    EXPECT_EQ(line["recorded"], json({{"state", "new"}, {"pin", nullptr}}));
  }
}

// One board pinned in advance, as the trust guide shows it: its name on
// standard input, and the output is its line of the pin file.
TEST_F(KeyscanSimTest, OneBoardFromStandardInput) {
  SimProcess sim;
  start_fleet(&sim, 1);
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"TMPDIR", dir.path()}};
  Background bg;
  ASSERT_TRUE(start_background(VELTRAX_FLEET_BIN, {"--keyscan", "--progress=never", "-"}, opts,
                               board[0] + "\n", false, &bg));
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, known[0] + "\n");
}

// A board whose recorded pin differs is changed: on standard error only,
// status 3, and --record adds the new boards but never replaces its pin.
TEST_F(KeyscanSimTest, ChangedKeyIsNeverReplaced) {
  SimProcess sim;
  start_fleet(&sim, 4);
  write_file(dir.file("boards"), read_file(dir.file("sim-boards")));
  // Board 2 recorded with board 3's key.
  std::string pin_3 = known[2].substr(known[2].find(' ') + 1);
  std::string pin_2 = known[1].substr(known[1].find(' ') + 1);
  std::string recorded = known[0] + "\n" + board[1] + " " + pin_3 + "\n";
  write_file(dir.file("known"), recorded);
  std::vector<std::pair<std::string, std::string>> env = {
      {"VELTRAX_KNOWN_BOARDS", dir.file("known")}, {"VELTRAX_TRUST", "strict"}};

  RunResult r = keyscan({"boards"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(sorted(lines_of(r.out)), sorted({known[0], known[2], known[3]}));
  EXPECT_EQ(timeless(r.err),
            "4 boards in T s: 4 reached, 0 not reached\n"
            "  4 reached\n"
            "\n"
            "changed keys (an impostor, or a renewal: see docs/trust.md):\n"
            "  " +
                board[1] + "  presented " + pin_2 + ", recorded " + pin_3 +
                "; no authority vouches for the presented key\n");
  EXPECT_EQ(read_file(dir.file("known")), recorded);

  r = keyscan({"--record", "boards"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(timeless(r.err).substr(timeless(r.err).rfind("\n\n")),
            "\n\nrecorded 2 new keys in " + dir.file("known") + "\n");
  std::vector<std::string> now = lines_of(read_file(dir.file("known")));
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0], known[0]);
  EXPECT_EQ(now[1], board[1] + " " + pin_3);
  EXPECT_EQ(sorted({now[2], now[3]}), sorted({known[2], known[3]}));

  // Once recorded, the same fleet adds nothing more.
  r = keyscan({"--record", "--json=again.json", "boards"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines_of(read_file(dir.file("known"))), now);
  for (const json& line : json_lines("again.json")) {
    SCOPED_TRACE(line["board"].dump());
    bool is_2 = line["board"] == board[1];
    EXPECT_EQ(line["recorded"]["state"], is_2 ? "changed" : "match");
    EXPECT_EQ(line["recorded"]["added"], false);
  }

  // A pin file that is not there yet is made as tofu makes it: the file for
  // its owner alone, in a directory of its owner's.
  write_file(dir.file("one"), board[0] + "\n");
  r = keyscan({"--record", "one"}, {{"VELTRAX_KNOWN_BOARDS", dir.file("new/known")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.file("new/known")), known[0] + "\n");
  EXPECT_EQ(mode_of(dir.file("new/known")), 0600);
  EXPECT_EQ(mode_of(dir.file("new")), 0700);
}

// Under strict trust a keyscan --record still reads the pin file as each
// probe meets it, as a veltrax run alone would: a board recorded elsewhere
// (by another keyscan) while the fleet runs is found recorded, neither
// recorded again nor counted as added.
TEST_F(KeyscanSimTest, RecordSeesWhatWasRecordedMeanwhile) {
  SimProcess sim;
  start_fleet(&sim, 2);
  write_file(dir.file("boards"), read_file(dir.file("sim-boards")));
  write_file(dir.file("known"), "");
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"VELTRAX_KNOWN_BOARDS", dir.file("known")},
              {"VELTRAX_TRUST", "strict"},
              {"TMPDIR", dir.path()}};
  // One board at a time, the second 2 s after the first.
  Background bg;
  ASSERT_TRUE(start_background(VELTRAX_FLEET_BIN,
                               {"--keyscan", "--record", "--progress=never", "--jobs=1",
                                "--rate=0.5", "--json=out.json", "boards"},
                               opts, "", false, &bg));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines_of(read_file(dir.file("out.json"))).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<json> first = json_lines("out.json");
  ASSERT_EQ(first.size(), 1u);
  size_t later = first[0]["board"] == board[0] ? 1 : 0;
  write_file(dir.file("known"), read_file(dir.file("known")) + known[later] + "\n");
  RunResult r = finish_background(&bg);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string summary = timeless(r.err);
  EXPECT_EQ(summary.substr(summary.rfind("\n\n")),
            "\n\nrecorded 1 new key in " + dir.file("known") + "\n");
  EXPECT_EQ(lines_of(read_file(dir.file("known"))),
            (std::vector<std::string>{known[1 - later], known[later]}));
  for (const json& line : json_lines("out.json")) {
    bool is_later = line["board"] == board[later];
    SCOPED_TRACE(line["board"].dump());
    EXPECT_EQ(line["recorded"]["state"], is_later ? "match" : "new");
    EXPECT_EQ(line["recorded"]["added"], !is_later);
  }
}

// What the summary lists: an expired and a soon-expiring certificate, a
// 1024-bit key, a board of TLS 1.0 only; a board an authority signed is
// verified; a dead board (a listener that never answers) and a closed port
// are not reached, the dead one within the time-out.
TEST_F(KeyscanSimTest, ListsWhatNeedsALook) {
  constexpr long kDay = 86400;
  owned_key ca_key = new_ec_key();
  owned_cert ca = new_cert(ca_key.get(), {.cn = "Test CA", .is_ca = true});
  ASSERT_TRUE(write_cert_pem(dir.file("ca.pem"), ca.get()));
  BoardCreds expired, soon, small, signed_board;
  ASSERT_TRUE(
      make_board_creds(new_ec_key(), {.valid_from = -10 * kDay, .valid_until = -3600}, &expired));
  ASSERT_TRUE(make_board_creds(new_ec_key(), {.valid_until = 10 * kDay + 3600}, &soon));
  ASSERT_TRUE(make_board_creds(new_rsa_key(1024), {.valid_until = 40 * kDay}, &small));
  ASSERT_TRUE(make_board_creds(new_ec_key(),
                               {.cn = "signed",
                                .san = "IP:127.0.0.1",
                                .issuer = ca.get(),
                                .issuer_key = ca_key.get(),
                                .valid_until = 40 * kDay},
                               &signed_board));
  SimProcess sims[5];
  start_board(&sims[0], "expired", &expired);
  start_board(&sims[1], "soon", &soon);
  start_board(&sims[2], "small", &small);
  start_board(&sims[3], "old", nullptr, {"--tls", "1.0"});
  start_board(&sims[4], "signed", &signed_board);
  SilentListener dead;
  std::string err;
  ASSERT_TRUE(dead.open(8, &err)) << err;
  std::vector<std::string> names;
  for (SimProcess& s : sims) names.push_back("127.0.0.1:" + std::to_string(s.port));
  std::string dead_board = "127.0.0.1:" + std::to_string(dead.port());
  std::string closed_board = "127.0.0.1:" + std::to_string(closed_loopback_port());
  std::string list;
  for (const std::string& n : names) list += n + "\n";
  write_file(dir.file("boards"), list + dead_board + "\n" + closed_board + "\n");

  auto started = std::chrono::steady_clock::now();
  RunResult r = keyscan({"--json=out.json", "--connect-timeout=1", "--reply-timeout=1", "boards"},
                        {{"VELTRAX_CA_FILE", dir.file("ca.pem")}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(lines_of(r.out).size(), 5u);

  std::map<std::string, json> by_board;
  for (const json& line : json_lines("out.json")) by_board[line["board"]] = line;
  ASSERT_EQ(by_board.size(), 7u);
  EXPECT_EQ(by_board[names[2]]["key"], json({{"type", "RSA"}, {"bits", 1024}}));
  EXPECT_EQ(by_board[names[3]]["tls"]["version"], "TLSv1");
  EXPECT_EQ(by_board[names[4]]["verified"], true);
  EXPECT_EQ(by_board[names[4]]["certificate"]["self_signed"], false);
  EXPECT_EQ(by_board[names[4]]["certificate"]["issuer"], "CN=Test CA");
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(by_board[names[i]]["verified"], false) << names[i];
  EXPECT_EQ(by_board[names[0]]["certificate"]["days_left"], -1);
  EXPECT_EQ(by_board[names[1]]["certificate"]["days_left"], 10);
  EXPECT_EQ(by_board[dead_board]["outcome"], "timed out");
  EXPECT_EQ(by_board[closed_board]["outcome"], "connection failed");

  auto not_after = [&](size_t i) {
    return by_board[names[i]]["certificate"]["not_after"].get<std::string>();
  };
  EXPECT_EQ(timeless(r.err),
            "7 boards in T s: 5 reached, 2 not reached\n"
            "  5 reached\n"
            "  1 connection failed\n"
            "  1 timed out\n"
            "\n"
            "not reached:\n"
            "  " +
                dead_board +
                "  timed out: The ORVID board did not answer in time\n"
                "  " +
                closed_board +
                "  connection failed: Connection refused\n"
                "\n"
                "certificates that have expired or expire within 30 days:\n"
                "  " +
                names[0] + "  expired at " + not_after(0) +
                "\n"
                "  " +
                names[1] + "  expires at " + not_after(1) +
                " (10 days left)\n"
                "\n"
                "keys under 2048 bits (RSA) or 224 bits (EC):\n"
                "  " +
                names[2] +
                "  RSA 1024 bits\n"
                "\n"
                "boards that speak only TLS 1.0 or 1.1:\n"
                "  " +
                names[3] + "  TLSv1\n");
}

// IPv6 and port boards are keyed as the tool keys them: the address in its
// shortest form, the port after it, whatever the spelling in BOARDS; the
// pin file is read by the same key.
TEST_F(KeyscanSimTest, BoardsKeyedAsTheToolKeysThem) {
  SimProcess v4;
  start_board(&v4, "v4", nullptr);
  std::vector<std::string> list = {"127.000.000.001:" + std::to_string(v4.port)};
  std::vector<std::string> want = {"127.0.0.1:" + std::to_string(v4.port) + " " + v4.pin};
  SimProcess v6;
  std::string err;
  if (start_sim(&v6, ORVID_SIM_BIN, {"--address", "::1"}, &err)) {
    list.push_back("[0:0::1]:" + std::to_string(v6.port));
    want.push_back("[::1]:" + std::to_string(v6.port) + " " + v6.pin);
  } else {
    // A machine without IPv6 has no board on ::1.
    std::cout << "no simulator on ::1 (" << err << "): only IPv4 is checked\n";
  }
  std::string text;
  for (const std::string& b : list) text += b + "\n";
  write_file(dir.file("boards"), text);
  RunResult r = keyscan({"boards"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted(lines_of(r.out)), sorted(want));
  // The output as the pin file: every board matches, however BOARDS spells it.
  write_file(dir.file("known"), r.out);
  r = keyscan({"--json=out.json", "boards"}, {{"VELTRAX_KNOWN_BOARDS", dir.file("known")}});
  EXPECT_EQ(r.status, 0);
  for (const json& line : json_lines("out.json")) {
    EXPECT_EQ(line["recorded"]["state"], "match") << line["board"];
  }
}

}  // namespace
