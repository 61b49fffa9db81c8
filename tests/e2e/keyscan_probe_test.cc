// The keyscan's probe (VELTRAX_KEYSCAN) against orvid-sim: the handshake
// alone, a close notify and no byte of the exchange; the result's facts whole;
// the probes that fail as a run fails, with the facts they got to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "certs.h"
#include "files.h"
#include "sim_run_fixture.h"

namespace {

using json = nlohmann::ordered_json;

class KeyscanProbeTest : public SimRunTest {
 protected:
  // Probes the simulator's board with VELTRAX_KEYSCAN=kind, its key recorded
  // in known_boards when the file is there, and env on top.
  RunResult probe(const std::string& kind, const Env& env = {}) {
    Env all = {{"VELTRAX_KEYSCAN", kind},
               {"VELTRAX_RESULT", dir.file("result.json")},
               {"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")},
               {"VELTRAX_REPLY_TIMEOUT", "5"}};
    all.insert(all.end(), env.begin(), env.end());
    return run_tool({"-s", board, "-l", "log"}, all);
  }

  // The result, its seconds and the certificate's times written as 0 and T.
  json result() {
    json r = json::parse(read_file(dir.file("result.json")), nullptr, false);
    EXPECT_TRUE(r.is_object());
    if (!r.is_object()) return r;
    r["seconds"] = 0;
    if (r["certificate"].is_object()) {
      for (const char* t : {"not_before", "not_after"}) {
        std::string text = r["certificate"][t];
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")))
            << text;
        r["certificate"][t] = "T";
      }
    }
    return r;
  }

  // The sessions the simulator saw, once the first has ended.
  std::vector<std::string> sessions() {
    wait_transcript_line(dir.file("transcript"), "1 close peer", 5000);
    return lines_of(read_file(dir.file("transcript")));
  }

  // The facts of the simulator's own certificate, as a probe reports them.
  json sim_facts(const char* state, json recorded_pin) {
    return {{"board", board},
            {"status", 0},
            {"outcome", "ok"},
            {"error", nullptr},
            {"sent", 0},
            {"seconds", 0},
            {"pin", sim.pin},
            {"tls", {{"version", "TLSv1.3"}, {"cipher", "TLS_AES_256_GCM_SHA384"}}},
            {"key", {{"type", "EC"}, {"bits", 256}}},
            {"certificate",
             {{"subject", "CN=orvid-sim"},
              {"issuer", "CN=orvid-sim"},
              {"not_before", "T"},
              {"not_after", "T"},
              {"days_left", 364},
              {"self_signed", true}}},
            {"verified", false},
            {"recorded", {{"state", state}, {"pin", recorded_pin}}}};
  }
};

// A probe completes the handshake, sends nothing, ends with a close notify,
// and writes the board's facts; the pin file is only read, in strict mode too.
TEST_F(KeyscanProbeTest, HandshakeAloneAndItsFacts) {
  start();
  RunResult r = probe("1", {{"VELTRAX_TRUST", "strict"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log(), ip_line());
  EXPECT_EQ(sessions(), (std::vector<std::string>{
                            "1 accept", "1 tls TLSv1.3 TLS_AES_256_GCM_SHA384", "1 close peer"}));
  json r1 = result();
  // A year from the certificate's start: 365 days within its first second.
  if (r1["certificate"]["days_left"] == 365) r1["certificate"]["days_left"] = 364;
  EXPECT_EQ(r1, sim_facts("match", sim.pin));

  // Another recorded key: changed, reported, never replaced.
  std::string other = board + " sha256//" + std::string(43, 'A') + "=\n";
  write_file(dir.file("known_boards"), other);
  for (const char* kind : {"1", "record"}) {
    SCOPED_TRACE(kind);
    r = probe(kind, {{"VELTRAX_TRUST", "strict"}});
    EXPECT_EQ(r.status, 0);
    json changed = result();
    EXPECT_EQ(changed["recorded"]["state"], "changed");
    EXPECT_EQ(changed["recorded"]["pin"], "sha256//" + std::string(43, 'A') + "=");
    EXPECT_EQ(read_file(dir.file("known_boards")), other);
  }

  // Nothing recorded: new; recorded only with VELTRAX_KEYSCAN=record.
  write_file(dir.file("known_boards"), "");
  r = probe("1");
  EXPECT_EQ(result()["recorded"], json({{"state", "new"}, {"pin", nullptr}}));
  EXPECT_EQ(read_file(dir.file("known_boards")), "");
  r = probe("record");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(result()["recorded"], json({{"state", "new"}, {"pin", nullptr}, {"added", true}}));
  EXPECT_EQ(read_file(dir.file("known_boards")), board + " " + sim.pin + "\n");
  EXPECT_EQ(log(), ip_line() + "Recorded the key " + sim.pin + " of the board " + board + " in " +
                       dir.file("known_boards") + "\n");
}

// A probe fails as a run's handshake fails, and keeps what it learnt: a key
// under the floor is refused with its size and pin in the result.
TEST_F(KeyscanProbeTest, ProbesThatFail) {
  BoardCreds weak;
  ASSERT_TRUE(make_board_creds(new_rsa_key(512), {}, &weak));
  ASSERT_TRUE(write_cert_pem(dir.file("weak.pem"), weak.cert.get()));
  ASSERT_TRUE(write_key_pem(dir.file("weak.key"), weak.key.get()));
  struct Case {
    const char* name;
    const char* kind;  // VELTRAX_KEYSCAN
    std::vector<std::string> sim_args;
    Env env;
    int status;
    const char* outcome;
    json error;
    std::string err;  // standard error
    std::string pin;  // empty: none
  };
  const std::string handshake_error =
      "Cannot send command.  Are you using the correct encription strength?";
  const Case cases[] = {
      {"an unknown VELTRAX_KEYSCAN",
       "yes",
       {},
       {},
       255,
       "refused",
       {{"code", nullptr},
        {"message", "VELTRAX_KEYSCAN has an unknown value 'yes' (use 1 or record)"}},
       "VELTRAX_KEYSCAN has an unknown value 'yes' (use 1 or record)\n",
       ""},
      {"a protocol under VELTRAX_TLS_MIN",
       "1",
       {"--tls", "1.0"},
       {{"VELTRAX_TLS_MIN", "1.2"}},
       3,
       "handshake failed",
       {{"code", 13}, {"message", handshake_error}},
       "",
       ""},
      {"a key under the floor",
       "record",
       {"--tls", "1.0", "--cert", dir.file("weak.pem"), "--key", dir.file("weak.key")},
       {},
       3,
       "untrusted",
       {{"code", 14}, {"message", "The board's certificate is not trusted"}},
       "",
       weak.pin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start("", c.sim_args, false);
    RunResult r = probe(c.kind, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    json got = result();
    EXPECT_EQ(got["outcome"], c.outcome);
    EXPECT_EQ(got["error"], c.error);
    EXPECT_EQ(got["pin"], c.pin.empty() ? json() : json(c.pin));
    EXPECT_EQ(got["key"], c.pin.empty() ? json() : json({{"type", "RSA"}, {"bits", 512}}));
    // Whatever the failure, no byte of the exchange reached the board.
    EXPECT_EQ(read_file(dir.file("transcript")).find(" recv "), std::string::npos);
    // Nor was a refused key recorded.
    EXPECT_FALSE(file_exists(dir.file("known_boards")));
    stop_sim(&sim);
  }
}

}  // namespace
