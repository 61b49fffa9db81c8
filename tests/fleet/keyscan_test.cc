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
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "args.h"
#include "certs.h"
#include "files.h"
#include "fleet.h"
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
      {"a dotted address as the connection reads it", "010.0.0.5x:8443",
       probe_result("", "new"), OUTCOME_OK, "10.0.0.5:8443 " + kPinA + "\n"},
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
       {"--keyscan", "--record", "--jobs=3", "--json=j", "b"}, FLEET_CONTINUE, ""},
      {"no BOARDS", {"--keyscan"}, FLEET_USAGE, "missing BOARDS"},
      {"a SCRIPT", {"--keyscan", "b", "s"}, FLEET_USAGE,
       "unexpected argument 's' (--keyscan takes no SCRIPT)"},
      {"--record alone", {"--record", "b", "s"}, FLEET_USAGE, "--record goes with --keyscan only"},
      {"--check", {"--keyscan", "--check", "b"}, FLEET_USAGE,
       "--keyscan and --check exclude each other"},
      {"--values", {"--keyscan", "--values=v", "b"}, FLEET_USAGE, "--keyscan takes no --values"},
      {"--values-dir", {"--keyscan", "--values-dir=d", "b"}, FLEET_USAGE,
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
    } else {
      EXPECT_EQ(err, "veltrax-fleet: " + c.err +
                         "\nTry 'veltrax-fleet --help' for more information.\n");
    }
  }
}

}  // namespace
