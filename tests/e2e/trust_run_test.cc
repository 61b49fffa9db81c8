// The real binary against orvid-sim boards that present the test's own
// certificates: impostors with a key an authority vouches for or a key of
// their own, every spelling of one board, pin files that are malformed,
// unwritable or loose, weak keys, the authority file and the protocol floor.
// A refused board must receive nothing; every output is compared whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "certs.h"
#include "files.h"
#include "process.h"
#include "records.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

// The keys and certificates of the boards of these tests.
enum test_board {
  GENUINE,        // the board as its operator pinned it: self-signed
  IMPOSTOR,       // another self-signed key at the board's address
  VOUCHED,        // signed by the test authority for 127.0.0.1
  VOUCHED_OTHER,  // another key the test authority signed for 127.0.0.1
  RSA_512,        // self-signed, a 512-bit RSA key
  RSA_1024,       // self-signed, a 1024-bit RSA key
  TEST_BOARD_COUNT
};

struct Credentials {
  owned_key ca_key;
  owned_cert ca;
  BoardCreds board[TEST_BOARD_COUNT];
};

Credentials* creds = nullptr;

const char kUntrusted[] = "The board's certificate is not trusted";

class TrustRunTest : public SimRunTest {
 protected:
  static void SetUpTestSuite() {
    creds = new Credentials;
    creds->ca_key = new_ec_key();
    creds->ca = new_cert(creds->ca_key.get(), {.cn = "Test Authority", .is_ca = true});
    CertOptions vouched = {
        .san = "IP:127.0.0.1", .issuer = creds->ca.get(), .issuer_key = creds->ca_key.get()};
    struct {
      test_board which;
      owned_key key;
      CertOptions options;
    } boards[] = {
        {GENUINE, new_ec_key(), {}},      {IMPOSTOR, new_ec_key(), {}},
        {VOUCHED, new_ec_key(), vouched}, {VOUCHED_OTHER, new_ec_key(), vouched},
        {RSA_512, new_rsa_key(512), {}},  {RSA_1024, new_rsa_key(1024), {}},
    };
    for (auto& b : boards) {
      ASSERT_TRUE(make_board_creds(std::move(b.key), b.options, &creds->board[b.which])) << b.which;
    }
  }
  static void TearDownTestSuite() {
    delete creds;
    creds = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ca_file = dir.file("ca.pem");
    ASSERT_TRUE(write_cert_pem(ca_file, creds->ca.get()));
    // A pin file of its own: the fixture starts each board with known_boards removed.
    pins = dir.file("pins");
  }

  // Starts a board that presents which's certificate, on port (0: a free
  // one), with any further options; no key is recorded for it.
  void start_board(test_board which, std::vector<std::string> args = {}, int port = 0) {
    std::string cert = dir.file("board.pem");
    std::string key = dir.file("board.key");
    ASSERT_TRUE(write_cert_pem(cert, creds->board[which].cert.get()));
    ASSERT_TRUE(write_key_pem(key, creds->board[which].key.get()));
    args.insert(args.end(), {"--cert", cert, "--key", key});
    if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
    start("", args, false);
  }

  // Runs the tool against name (the board unless given), logging to "log".
  RunResult run(const Env& env, const std::string& name = "") {
    write_file(dir.file("cmds.xml"), "<AB/>");
    return run_tool({"-s", name.empty() ? board : name, "-f", "cmds.xml", "-l", "log"}, env);
  }

  // The settings of most runs: the test authority, the test's pin file.
  Env env(const char* mode = "tofu") {
    return {{"VELTRAX_TRUST", mode}, {"VELTRAX_CA_FILE", ca_file}, {"VELTRAX_KNOWN_BOARDS", pins}};
  }

  // The records that connection conn of the current board received, once the
  // board has seen that connection end.
  std::vector<std::string> received_on(int conn) {
    std::string end = "\n" + std::to_string(conn) + " close";
    std::string text;
    for (int i = 0; i < 200; i++) {
      text = read_file(dir.file("transcript"));
      if (text.find(end) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return transcript_lines(text, conn, "recv");
  }

  std::string ip_line_for(const std::string& name) { return "IP Address is: " + name + "\n"; }
  std::string untrusted() { return error_line(kUntrusted); }
  std::string pin_line(test_board which) { return board + " " + creds->board[which].pin + "\n"; }

  // The detail of a board refused for another recorded key.
  std::string other_key(test_board presented, test_board recorded, bool vouched,
                        const std::string& name = "") {
    return "The board " + (name.empty() ? board : name) + " presented the key " +
           creds->board[presented].pin + "; the key recorded for it in " + pins + " is " +
           creds->board[recorded].pin + "; " + (vouched ? "an" : "no") +
           " authority vouches for the new key\n";
  }

  // Expects the run to have been refused with detail, nothing sent to the board.
  void expect_refused(const RunResult& r, const std::string& detail) {
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, untrusted());
    EXPECT_EQ(log(), ip_line() + detail + untrusted());
    EXPECT_EQ(received(), std::vector<std::string>{});
  }

  std::string ca_file;
  std::string pins;
};

// An impostor whose certificate an authority signs does not displace the key
// recorded for the board, in tofu and in strict mode.
TEST_F(TrustRunTest, AuthoritySignedImpostorAgainstRecordedPin) {
  for (test_board recorded : {GENUINE, VOUCHED}) {
    for (const char* mode : {"tofu", "strict"}) {
      SCOPED_TRACE(std::string(mode) + (recorded == GENUINE ? ", self-signed" : ", vouched") +
                   " board recorded");
      start_board(VOUCHED_OTHER);
      write_file(pins, pin_line(recorded));
      RunResult r = run(env(mode));
      EXPECT_EQ(r.err, "");
      expect_refused(r, other_key(VOUCHED_OTHER, recorded, true));
      EXPECT_EQ(read_file(pins), pin_line(recorded));
      stop_sim(&sim);
    }
  }
}

// A board first accepted on an authority's word is pinned without a word; a
// self-signed impostor at its address later is no first use.
TEST_F(TrustRunTest, SelfSignedImpostorAfterAuthorityFirstUse) {
  for (const char* mode : {"tofu", "strict"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(pins);
    start_board(VOUCHED);
    RunResult r = run(env(mode));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), ip_line());
    EXPECT_EQ(read_file(pins), pin_line(VOUCHED));
    EXPECT_EQ(mode_of(pins), 0600);

    int port = sim.port;
    stop_sim(&sim);
    start_board(IMPOSTOR, {}, port);
    r = run(env(mode));
    EXPECT_EQ(r.err, "");
    expect_refused(r, other_key(IMPOSTOR, VOUCHED, false));
    EXPECT_EQ(read_file(pins), pin_line(VOUCHED));
    stop_sim(&sim);
  }
}

// Every spelling of one board, as given to -s or as found in the pin file,
// reaches the key recorded for it: the impostor is refused under each.
TEST_F(TrustRunTest, EverySpellingOfTheBoard) {
  start_board(IMPOSTOR);
  const std::string port = std::to_string(sim.port);
  const std::string genuine = creds->board[GENUINE].pin;
  const std::vector<std::string> given = {
      "127.0.0.1:" + port,       "127.0.0.1:+" + port,       "127.0.0.1:0" + port,
      "127.0.0.1: " + port,      "127.0.0.1:" + port + "/",  "127.0.0.1:" + port + ":443",
      "127.0.0.1:" + port + "x", "127.0.0.1.5:" + port,      "127.000.000.001:" + port,
      "127.0.0.1x:" + port,      "127.0.0.1:" + port + "\r", "127.0.0.1:" + port + "\n",
  };
  int conn = 0;
  for (const std::string& name : given) {
    SCOPED_TRACE(name);
    write_file(pins, "127.0.0.1:" + port + " " + genuine + "\n");
    RunResult r = run(env(), name);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, untrusted());
    EXPECT_EQ(log(), ip_line_for(name) + other_key(IMPOSTOR, GENUINE, false, name) + untrusted());
    EXPECT_EQ(received_on(++conn), std::vector<std::string>{});
    EXPECT_EQ(read_file(pins), "127.0.0.1:" + port + " " + genuine + "\n");
  }
  const std::vector<std::string> recorded = {
      "127.0.0.1:+" + port,       "127.0.0.1:0" + port,           "127.00.0.01:" + port,
      "127.0.0.1:" + port + "/x", "127.0.0.1.5:" + port + ":443",
  };
  for (const std::string& spelling : recorded) {
    SCOPED_TRACE("recorded as " + spelling);
    write_file(pins, spelling + " " + genuine + "\n");
    RunResult r = run(env());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(log(), ip_line() + other_key(IMPOSTOR, GENUINE, false) + untrusted());
    EXPECT_EQ(received_on(++conn), std::vector<std::string>{});
    EXPECT_EQ(read_file(pins), spelling + " " + genuine + "\n");
  }
}

// The board's line holds in every form the file allows: the impostor is
// refused, not recorded as a first use.
TEST_F(TrustRunTest, PinLineForms) {
  start_board(IMPOSTOR);
  const std::string pin = creds->board[GENUINE].pin;
  const std::vector<std::string> lines = {
      board + " " + pin + " ",    board + "\t" + pin,
      board + "  " + pin,         board + " " + pin + " # the lab's board",
      "  \t" + board + " " + pin, board + " " + pin + "\r",
  };
  int conn = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    write_file(pins, "# boards\n" + line + "\n");
    RunResult r = run(env());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), ip_line() + other_key(IMPOSTOR, GENUINE, false) + untrusted());
    EXPECT_EQ(received_on(++conn), std::vector<std::string>{});
    EXPECT_EQ(read_file(pins), "# boards\n" + line + "\n");
  }
}

// A line that does not parse is reported on standard error and in the log with
// its file and number; one that names the board refuses it.
TEST_F(TrustRunTest, MalformedPinLines) {
  start_board(GENUINE);
  const std::string pin = creds->board[GENUINE].pin;
  struct Case {
    const char* name;
    std::string lines;  // after the first line, "# boards"
    const char* problem;
    bool refused;
  };
  const Case cases[] = {
      {"the board without its pin", board + "\n", "it holds a board but no pin", true},
      {"a third field", board + " " + pin + " genuine\n", "it holds more than a board and its pin",
       true},
      {"a short pin", board + " sha256//AAAA\n",
       "its pin is not sha256// and the base64 of a SHA-256 digest", true},
      {"a comment without a blank", board + " " + pin + "#genuine\n",
       "its pin is not sha256// and the base64 of a SHA-256 digest", true},
      {"longer than 4096 bytes", board + " " + pin + " " + std::string(4096, '#') + "\n",
       "it is longer than 4096 bytes", true},
      {"another board's line", "10.0.0.5 sha256//AAAA\n" + board + " " + pin + "\n",
       "its pin is not sha256// and the base64 of a SHA-256 digest", false},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pins, "# boards\n" + c.lines);
    RunResult r = run(env("strict"));
    std::string report =
        "Malformed line 2 in the pin file " + pins + ": " + std::string(c.problem) + "\n";
    EXPECT_EQ(r.err, report);
    conn++;
    if (c.refused) {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, untrusted());
      EXPECT_EQ(log(), ip_line() + report + "The board " + board + " presented the key " + pin +
                           "; line 2 of the pin file " + pins +
                           " names the board but is malformed\n" + untrusted());
      EXPECT_EQ(received_on(conn), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(log(), ip_line() + report);
    }
    EXPECT_EQ(read_file(pins), "# boards\n" + c.lines);
  }
}

// A key that first use cannot record refuses the board; a board an authority
// vouches for is accepted all the same, and the log says what was not kept.
TEST_F(TrustRunTest, KeysThatCannotBeRecorded) {
  ASSERT_EQ(symlink(dir.file("nowhere/known_boards").c_str(), dir.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    Env env;
    std::string where;  // what the lines say of the place
  };
  const Case cases[] = {
      {"no place for the pin file",
       {},
       ": no pin file is known (set VELTRAX_KNOWN_BOARDS or HOME)"},
      {"under a regular file",
       {{"VELTRAX_KNOWN_BOARDS", dir.file("ca.pem/known_boards")}},
       " in " + dir.file("ca.pem/known_boards") + ": Not a directory"},
      {"a dangling symlink",
       {{"VELTRAX_KNOWN_BOARDS", dir.file("dangling")}},
       " in " + dir.file("dangling") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_board(GENUINE);
    RunResult r = run(c.env);
    EXPECT_EQ(r.err, "");
    expect_refused(r, "The board " + board + " presented the key " + creds->board[GENUINE].pin +
                          ", which no authority vouches for, and it cannot be recorded" + c.where +
                          "\n");
    stop_sim(&sim);

    start_board(VOUCHED);
    Env vouched = c.env;
    vouched.emplace_back("VELTRAX_CA_FILE", ca_file);
    r = run(vouched);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), ip_line() + "Accepted the board " + board +
                         " on the word of an authority, but its key " + creds->board[VOUCHED].pin +
                         " could not be recorded" + c.where + "\n");
    stop_sim(&sim);
  }
  EXPECT_FALSE(file_exists(dir.file("nowhere")));
}

// A pin file, or the directory that holds it, that another user could change
// refuses the board; so does a pin file that is not a regular file.
TEST_F(TrustRunTest, LooseFileModes) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  start_board(GENUINE);
  std::string boards_dir = dir.file("boards");
  std::string file = boards_dir + "/known_boards";
  struct Case {
    const char* name;
    int file_mode;
    int dir_mode;
    uid_t file_owner;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"private", 0600, 0700, 0, ""},
      {"group can write the file", 0660, 0700, 0,
       "the pin file " + file + " is refused: group or others can write it"},
      {"others can write the directory", 0600, 0777, 0,
       "the directory " + boards_dir + " of the pin file is refused: group or others can write it"},
      {"another user's file", 0600, 0700, 65534,
       "the pin file " + file + " is refused: it belongs to user 65534, neither you nor root"},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(boards_dir);
    ASSERT_EQ(mkdir(boards_dir.c_str(), 0700), 0);
    write_file(file, pin_line(GENUINE));
    ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.file_mode)), 0);
    ASSERT_EQ(chown(file.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(chmod(boards_dir.c_str(), static_cast<mode_t>(c.dir_mode)), 0);
    RunResult r = run({{"VELTRAX_KNOWN_BOARDS", file}});
    conn++;
    EXPECT_EQ(r.err, "");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(log(), ip_line());
    } else {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(log(), ip_line() + "The board " + board + " presented the key " +
                           creds->board[GENUINE].pin + "; " + c.refusal + "\n" + untrusted());
      EXPECT_EQ(received_on(conn), std::vector<std::string>{});
    }
  }
  RunResult r = run({{"VELTRAX_KNOWN_BOARDS", "/dev/zero"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(log(),
            ip_line() + "The board " + board + " presented the key " + creds->board[GENUINE].pin +
                "; the pin file /dev/zero is refused: it is not a regular file\n" + untrusted());
}

// A key too small to prove anything is refused, a small RSA key accepted with
// a warning; under none nothing is checked. First use and none say so on
// standard error too.
TEST_F(TrustRunTest, WeakKeys) {
  // The board of old: TLS 1.0 and a 512-bit RSA key.
  start_board(RSA_512, {"--tls", "1.0"});
  RunResult r = run(env());
  EXPECT_EQ(r.err, "");
  expect_refused(r, "The board " + board + " presented a 512-bit RSA key " +
                        creds->board[RSA_512].pin + "; keys of fewer than 1024 bits are refused\n");
  EXPECT_FALSE(file_exists(pins));

  write_file(pins, pin_line(RSA_512));
  r = run(env());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(log(), ip_line() + "The board " + board + " presented a 512-bit RSA key " +
                       creds->board[RSA_512].pin + "; keys of fewer than 1024 bits are refused\n" +
                       untrusted());

  r = run(env("none"));
  std::string unchecked =
      "The certificate of the board " + board + " was not checked (VELTRAX_TRUST is none)\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, unchecked);
  EXPECT_EQ(log(), ip_line() + unchecked);
  stop_sim(&sim);

  std::filesystem::remove(pins);
  start_board(RSA_1024);
  r = run(env());
  std::string recorded = "Accepted the board " + board + " on first use and recorded its key " +
                         creds->board[RSA_1024].pin + " in " + pins + "\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, recorded);
  EXPECT_EQ(log(), ip_line() + "The board " + board + " presented a 1024-bit RSA key " +
                       creds->board[RSA_1024].pin + "; keys of fewer than 2048 bits are weak\n" +
                       recorded);
  EXPECT_EQ(read_file(pins), pin_line(RSA_1024));
}

// A VELTRAX_CA_FILE that cannot be read ends the run before anything is
// opened; one without a certificate refuses a board that no pin matches, and
// is not read for one that a pin does.
TEST_F(TrustRunTest, AuthorityFile) {
  start_board(GENUINE);
  struct Case {
    const char* name;
    std::string path;
    const char* why;
  };
  const Case unreadable[] = {
      {"missing", dir.file("missing.pem"), "No such file or directory"},
      {"a directory", dir.path(), "Is a directory"},
  };
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    RunResult r = run({{"VELTRAX_CA_FILE", c.path}, {"VELTRAX_KNOWN_BOARDS", pins}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "VELTRAX_CA_FILE " + c.path + " cannot be read: " + c.why + "\n");
    EXPECT_FALSE(file_exists(dir.file("log")));
  }
  EXPECT_EQ(transcript_lines(read_file(dir.file("transcript")), 0), std::vector<std::string>{});

  std::string empty = dir.file("empty.pem");
  write_file(empty, "");
  for (const char* mode : {"tofu", "strict"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(pins);
    Env settings = {
        {"VELTRAX_TRUST", mode}, {"VELTRAX_CA_FILE", empty}, {"VELTRAX_KNOWN_BOARDS", pins}};
    RunResult r = run(settings);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), ip_line() + "The board " + board + " presented the key " +
                         creds->board[GENUINE].pin + "; no key is recorded for it in " + pins +
                         ", and the authority file " + empty +
                         " holds no certificate that can be read\n" + untrusted());
    EXPECT_FALSE(file_exists(pins));

    write_file(pins, pin_line(GENUINE));
    r = run(settings);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log(), ip_line());
  }
}

// VELTRAX_TLS_MIN: exactly 1.0 to 1.3, checked before anything is opened; the
// floor keeps older boards out.
TEST_F(TrustRunTest, ProtocolFloor) {
  start_board(GENUINE, {"--tls", "1.0-1.2"});
  write_file(pins, pin_line(GENUINE));
  for (const char* bad : {"1.4", "1", "tls1.2", " 1.2"}) {
    SCOPED_TRACE(bad);
    RunResult r = run({{"VELTRAX_TLS_MIN", bad}, {"VELTRAX_KNOWN_BOARDS", pins}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("VELTRAX_TLS_MIN has an unknown value '") + bad +
                         "' (use 1.0, 1.1, 1.2 or 1.3)\n");
    EXPECT_FALSE(file_exists(dir.file("log")));
  }
  EXPECT_EQ(transcript_lines(read_file(dir.file("transcript")), 0), std::vector<std::string>{});

  struct Case {
    const char* floor;
    bool connects;
  };
  const Case cases[] = {{"", true}, {"1.0", true}, {"1.2", true}, {"1.3", false}};
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floor);
    RunResult r = run({{"VELTRAX_TLS_MIN", c.floor}, {"VELTRAX_KNOWN_BOARDS", pins}});
    std::vector<std::string> lines =
        transcript_lines(read_file(dir.file("transcript")), ++conn, "tls");
    if (c.connects) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(log(), ip_line());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(0, 13), std::to_string(conn) + " tls TLSv1.2");
    } else {
      // A handshake that fails, not a board refused: the board has no version
      // the tool offers.
      std::string failed =
          error_line("Cannot send command.  Are you using the correct encription strength?") +
          cause_line(
              "the handshake with the board failed: the board sent the alert \"protocol "
              "version\"; the tool offered TLS 1.3 only");
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, failed);
      EXPECT_EQ(log(), ip_line() + failed);
      EXPECT_EQ(received_on(conn), std::vector<std::string>{});
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
  }
}

}  // namespace
