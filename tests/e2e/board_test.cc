// The real binary against orvid-sim on loopback: the whole run, byte for byte
// on the console, in the log and on the wire.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "loopback.h"
#include "process.h"
#include "records.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

const std::string kDecl = R"(1 recv 23 "<?xml version=\"1.0\"?>\r\n")";
const std::string kOk = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";

// Whole runs of the tool against the simulator.
class BoardRunTest : public SimRunTest {};

TEST_F(BoardRunTest, VerboseRunRecordsEveryText) {
  start("");
  RunResult r = play("<!-- c -->\n<LOGIN USER='admin'/>\r\n<END_QUARN/>", true);
  std::string records = sending("<?xml version=\"1.0\"?>\r\n") +
                        sending("<LOGIN USER='admin'/>\n") + receiving(kOk) + sending(kTerminator) +
                        receiving(kOk);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ip_line() + records);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log(), ip_line() + records + "No errors detected\n");
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, R"(1 recv 22 "<LOGIN USER='admin'/>\n")",
                                                  R"(1 recv 13 "<END_QUARN/>\n")"}));
}

TEST_F(BoardRunTest, QuietRunLogsOnlyTheAddress) {
  start("");
  RunResult r = play("<AB/>\n<END_QUARN/>\n", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log(), ip_line() + "No errors detected\n");
}

struct StatusCase {
  const char* name;
  const char* rule;
  std::string reply;    // what the board sends for AB
  const char* message;  // the error reported, or null
};

const StatusCase kStatusCases[] = {
    {"status 0", "name AB status 0000", kOk, nullptr},
    {"status 1", "name AB status 0001", "", "The ORVID board has returned an error"},
    {"status 00ff", "name AB status 00ff", "", "The ORVID board has returned an error"},
    {"status FFFF", "name AB status FFFF", "", "The ORVID board has returned an error"},
    {"no STATUS", "name AB no-status", "",
     "Cannot interpret response from the ORVID board.  The response must be corrupt"},
    {"NUL first", "name AB nul-first", "",
     "Cannot interpret response from the ORVID board.  The response must be corrupt"},
};

TEST_F(BoardRunTest, StatusOfTheReply) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.name);
    start(std::string(c.rule) + "\n");
    RunResult r = play("<AB/><CD/>", false);
    if (c.message == nullptr) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out.substr(r.out.find("veltrax: ERROR")),
                error_line(c.message) + command_line(1, "<AB/>"));
      EXPECT_EQ(received(), (std::vector<std::string>{kDecl, R"(1 recv 6 "<AB/>\n")",
                                                      R"(1 recv 13 "<END_QUARN/>\n")"}));
    }
    stop_sim(&sim);
  }
}

// A board error in a quiet run: the failing reply, then the terminator's
// record, then the error line; the console shows the record and the line.
TEST_F(BoardRunTest, BoardErrorWithoutVerbose) {
  start("name AB status 0001 message \"Bad\"\n");
  RunResult r = play("<AB/>\n<CD/>", false);
  std::string reply = "<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Bad\"/>\n";
  std::string line = error_line("The ORVID board has returned an error") + command_line(1, "<AB/>");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, sending(kTerminator) + line);
  EXPECT_EQ(log(), ip_line() + receiving(reply) + sending(kTerminator) + line);
}

TEST_F(BoardRunTest, BoardErrorWithVerbose) {
  start("name AB status 0001 message \"Bad\"\n");
  RunResult r = play("<AB/>\n<CD/>", true);
  std::string reply = "<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Bad\"/>\n";
  std::string line = error_line("The ORVID board has returned an error") + command_line(1, "<AB/>");
  std::string decl = sending("<?xml version=\"1.0\"?>\r\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            ip_line() + decl + sending("<AB/>\n") + receiving(reply) + sending(kTerminator) + line);
  EXPECT_EQ(log(), ip_line() + decl + sending("<AB/>\n") + receiving(reply) + receiving(reply) +
                       sending(kTerminator) + line);
}

// The first part of a split reply answers its command; the rest is what the
// next command reads.
TEST_F(BoardRunTest, ReplySplitOverTwoRecords) {
  start("name AB split 2\n");
  RunResult r = play("<AB/><CD/>", true);
  EXPECT_EQ(r.status, 3);
  std::string first = "<RESPONSE STATUS=\"0x0000";
  std::string rest = "\" MESSAGE=\"No error\"/>\n";
  EXPECT_NE(
      r.out.find(sending("<AB/>\n") + receiving(first) + sending("<CD/>\n") + receiving(rest)),
      std::string::npos);
  EXPECT_EQ(
      r.out.substr(r.out.find("veltrax: ERROR")),
      error_line("Cannot interpret response from the ORVID board.  The response must be corrupt") +
          command_line(1, "<CD/>"));
}

// A password that the board quotes in a reply it splits over two records
// shows in neither, not even in part, on the console or in the log: the
// first record ends inside it, the next begins there.
TEST_F(BoardRunTest, SecretSplitOverTheRecordsOfAReply) {
  // 50 bytes, cut after 25: "<R STATUS=\"0x0000\" M=\"s3c" and the rest.
  const std::string reply = "<R STATUS=\"0x0000\" M=\"s3cret!x\"/> trailing filler\n";
  ASSERT_EQ(reply.size(), 50u);
  start(
      "name GET raw \"<R STATUS=\\\"0x0000\\\" M=\\\"s3cret!x\\\"/> trailing filler\\n\" split "
      "2\n");
  RunResult r = play("<LOGIN PASSWORD='s3cret!x'/>\n<GET/>\n<CD/>", true);
  EXPECT_EQ(r.status, 3);
  std::string records =
      sending_as("<LOGIN PASSWORD='s3cret!x'/>\n", "<LOGIN PASSWORD='********'/>\n") +
      receiving(kOk) + sending("<GET/>\n") +
      receiving_as(reply.substr(0, 25), "<R STATUS=\"0x0000\" M=\"********") + sending("<CD/>\n") +
      receiving_as(reply.substr(25), "********\"/> trailing filler\n");
  EXPECT_NE(r.out.find(records), std::string::npos) << r.out;
  EXPECT_NE(log().find(records), std::string::npos);
  for (const char* part : {"s3c", "ret!x", "cret"}) {
    EXPECT_EQ(r.out.find(part), std::string::npos) << part;
    EXPECT_EQ(log().find(part), std::string::npos) << part;
  }
}

TEST_F(BoardRunTest, ReplyOfExactly2046Bytes) {
  start("name AB pad 2046\n");
  RunResult r = play("<AB/>", true);
  EXPECT_EQ(r.status, 0);
  std::string reply =
      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>" + std::string(2046 - 47, ' ') + "\n";
  EXPECT_EQ(reply.size(), 2046u);
  EXPECT_NE(r.out.find("Receiving (2047):\n" + reply + "\n\n"), std::string::npos);
}

// END_QUARN inside a quoted value makes that command the terminator: only
// whitespace, comments and commands may follow it.
TEST_F(BoardRunTest, TerminatorInsideAQuotedValue) {
  start("");
  RunResult r = play("<AB V=\"END_QUARN\"/>\n<CD/> x", false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            error_line("There was text in the file that was past the \"END_QUARN\" command") +
                position_line(2, 7));
  EXPECT_EQ(received(),
            (std::vector<std::string>{kDecl, R"(1 recv 20 "<AB V=\"END_QUARN\"/>\n")",
                                      R"(1 recv 6 "<CD/>\n")", R"(1 recv 13 "<END_QUARN/>\n")"}));
}

// The board closes instead of replying: the terminator's write is still
// attempted. A board that drops the connection without ending the session
// makes that write fail, and its report names the read's failure and cause.
// The process is never ended by SIGPIPE.
TEST_F(BoardRunTest, BoardClosesInsteadOfReplying) {
  struct {
    const char* rule;
    std::string report;
  } cases[] = {
      {"name AB close", error_line("Data receive failed") + command_line(1, "<AB/>")},
      {"name AB drop",
       error_line("Cannot send command.  Are you using the correct encription strength?") +
           cause_line("writing the terminator command failed after the error \"Data receive "
                      "failed\": the board closed the connection without ending the TLS "
                      "session")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rule);
    start(std::string(c.rule) + "\n");
    RunResult r = play("<AB/>\n<CD/>", false);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(log(), ip_line() + c.report);
    stop_sim(&sim);
  }
}

// A handshake that fails: one error line and its cause, no error 8, nothing
// sent after it. For a version or cipher suite that the board and the tool
// do not share, the cause says which versions the tool offered.
TEST_F(BoardRunTest, FailedHandshake) {
  // One case a row.
  // clang-format off
  struct {
    const char* name;
    std::vector<std::string> options;
    std::string cause;
    std::string close;  // how the board saw the connection end
  } cases[] = {
      {"a version the tool does not offer",
       {"--ssl3-only"},
       "the handshake with the board failed: unsupported protocol; the tool offered TLS 1.0 to "
       "TLS 1.3",
       "1 close ssl3-only"},
      {"no cipher suite in common",
       {"--tls", "1.2", "--ciphers", "aNULL"},
       "the handshake with the board failed: the board sent the alert \"handshake failure\"; "
       "the tool offered TLS 1.0 to TLS 1.3",
       "1 close handshake \"no shared cipher\""},
      {"a board that resets the connection",
       {"--reset-in-handshake"},
       "the handshake with the board failed: the board reset the connection (Connection reset "
       "by peer)",
       "1 close reset-in-handshake"},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("", c.options);
    RunResult r = play("<AB/>", true);
    std::string report =
        error_line("Cannot send command.  Are you using the correct encription strength?") +
        cause_line(c.cause);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, ip_line() + report);
    EXPECT_EQ(log(), ip_line() + report);
    EXPECT_EQ(received(), std::vector<std::string>{});
    EXPECT_EQ(transcript_lines(read_file(dir.file("transcript")), 1, "close"),
              std::vector<std::string>{c.close});
    stop_sim(&sim);
  }
}

// Every protocol generation a board may speak completes a script.
TEST_F(BoardRunTest, EveryProtocolVersion) {
  for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
    SCOPED_TRACE(version);
    start("", {"--tls", version});
    RunResult r = play("<AB/>\n<END_QUARN/>", false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log(), ip_line() + "No errors detected\n");
    std::string text = read_file(dir.file("transcript"));
    std::string tls = transcript_lines(text, 1, "tls").at(0);
    std::string expected_name =
        std::string("TLSv1") + (version[2] == '0' ? "" : std::string(".") + version[2]);
    EXPECT_EQ(tls.substr(0, tls.find(' ', 6)), "1 tls " + expected_name);
    stop_sim(&sim);
  }
}

// A board that cannot be reached: its name, and the toolkit's lines in the log.
struct UnreachableCase {
  const char* name;
  std::string server;
  std::string lines;
};

class UnreachableBoardTest : public BoardRunTest {
 protected:
  // Runs the tool against the case's board, under prefix; the run ends before
  // a connection with the same two lines on the console whatever the cause.
  void expect_failure(const UnreachableCase& c, const std::vector<std::string>& prefix) {
    write_file(dir.file("cmds.xml"), "<AB/>");
    RunOptions opts;
    opts.cwd = dir.path();
    opts.prefix = prefix;
    RunResult r = run_binary(VELTRAX_BIN, {"-s", c.server, "-f", "cmds.xml", "-l", "log"}, opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "SIO_connect failure!!!\nPlease check log file for more information.\n");
    EXPECT_EQ(neutral_toolkit_lines(log()),
              "IP Address is: " + c.server + "\nSIO_connect failure!!!\n" + c.lines);
  }
};

// A board written with its port, in each spelling: the line names the host and
// the port that the connection tried, never the default port after it.
TEST_F(UnreachableBoardTest, ConnectionRefused) {
  std::string port = std::to_string(closed_loopback_port());
  std::string lines =
      "TID:error:0200206F:system library:connect:Connection refused:connect.cc:N:host=127.0.0.1:" +
      port + "\nTID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:N:\n";
  const UnreachableCase cases[] = {
      {"the port as a number", "127.0.0.1:" + port, lines},
      {"a leading zero", "127.0.0.1:0" + port, lines},
      {"a '/' after the port", "127.0.0.1:" + port + "/", lines},
  };
  for (const UnreachableCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c, {});
  }
}

// Names that are no address, or that a name server would be asked about: the
// runs go without a network, so that no lookup leaves the machine.
TEST_F(UnreachableBoardTest, NamesThatAreNoBoard) {
  std::string why;
  if (!can_unshare_net(&why)) {
    GTEST_SKIP() << "needs a network namespace of its own (unshare --net), which this user may "
                    "not make: "
                 << why;
  }
  const UnreachableCase cases[] = {
      {"number above 255", "256.1.1.1",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:"
       "connect.cc:N:host=256.1.1.1\n"},
      {"three numbers", "10.0.0",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:"
       "connect.cc:N:host=10.0.0\n"},
      {"two dots in a row", "10..0.1",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:"
       "connect.cc:N:host=10..0.1\n"},
      {"a digit first and few dots", "3host",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:"
       "connect.cc:N:host=3host\n"},
      {"name that cannot be looked up", "no-such-board.invalid",
       "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:"
       "connect.cc:N:host=no-such-board.invalid\n"},
      {"port text that names no service", "127.0.0.1:https",
       "TID:error:02003000:system library:getservbyname:reason(0):"
       "connect.cc:N:service='https:443'\n"},
      {"a bracketed text that is no IPv6 literal", "[::1x]:8443",
       "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:"
       "connect.cc:N:host=[::1x]\n"},
      // A port number is never wrapped onto another port.
      {"port above 65535", "127.0.0.1:65536",
       "TID:error:02003000:system library:getservbyname:reason(0):"
       "connect.cc:N:service='65536:443'\n"},
      {"port that wraps to a free one", "127.0.0.1:99999",
       "TID:error:02003000:system library:getservbyname:reason(0):"
       "connect.cc:N:service='99999:443'\n"},
      {"slash before any colon", "board/x",
       "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:"
       "connect.cc:N:host=board/x:443\n"},
  };
  for (const UnreachableCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c, {"unshare", "--net"});
  }
}

}  // namespace

namespace {

// Trust in the board's certificate, against a real board: what the log says,
// what the pin file holds, and that a refused board receives nothing.
class BoardTrustTest : public BoardRunTest {
 protected:
  // Plays a script with the given trust settings; no key is recorded unless
  // the test records one.
  RunResult play_with(const Env& env, const std::string& script = "<AB/>") {
    write_file(dir.file("cmds.xml"), script);
    return run_tool({"-s", board, "-f", "cmds.xml", "-l", "log"}, env);
  }
  void start_unknown() { start("", {}, false); }
  std::string untrusted_line() { return error_line("The board's certificate is not trusted"); }
};

TEST_F(BoardTrustTest, FirstUseRecordsTheKey) {
  start_unknown();
  std::string pins = dir.file("config/veltrax/known_boards");
  RunResult r = play_with({{"VELTRAX_KNOWN_BOARDS", pins}});
  std::string recorded = "Accepted the board " + board + " on first use and recorded its key " +
                         sim.pin + " in " + pins + "\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, recorded);
  EXPECT_EQ(log(), ip_line() + recorded);
  EXPECT_EQ(read_file(pins), board + " " + sim.pin + "\n");
  EXPECT_EQ(mode_of(pins), 0600);
  EXPECT_EQ(mode_of(dir.file("config/veltrax")), 0700);
  // The second run finds the key recorded and says nothing about it.
  r = play_with({{"VELTRAX_KNOWN_BOARDS", pins}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log(), ip_line());
  EXPECT_EQ(read_file(pins), board + " " + sim.pin + "\n");
}

TEST_F(BoardTrustTest, PinFileDefaultPlaces) {
  start_unknown();
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string file;
  } cases[] = {
      {"under HOME", {{"HOME", dir.file("home")}}, dir.file("home/.config/veltrax/known_boards")},
      {"under XDG_CONFIG_HOME",
       {{"HOME", dir.file("home")}, {"XDG_CONFIG_HOME", dir.file("xdg")}},
       dir.file("xdg/veltrax/known_boards")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = play_with(c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(c.file), board + " " + sim.pin + "\n");
  }
}

// A board whose key differs from the one recorded: the handshake is refused
// before a byte of the declaration or the script leaves.
TEST_F(BoardTrustTest, ChangedKeyIsRefused) {
  start("");
  std::string old_pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  write_file(dir.file("known_boards"), "# boards\n\n" + board + " " + old_pin + "\n");
  RunResult r = play_with({{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}}, "<AB/>\n<CD/>");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, untrusted_line());
  EXPECT_EQ(log(), ip_line() + "The board " + board + " presented the key " + sim.pin +
                       "; the key recorded for it in " + dir.file("known_boards") + " is " +
                       old_pin + "; no authority vouches for the new key\n" + untrusted_line());
  EXPECT_EQ(received(), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir.file("known_boards")), "# boards\n\n" + board + " " + old_pin + "\n");
}

TEST_F(BoardTrustTest, StrictAndNone) {
  start_unknown();
  std::string pins = dir.file("known_boards");
  RunResult r = play_with({{"VELTRAX_TRUST", "strict"}, {"VELTRAX_KNOWN_BOARDS", pins}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(log(), ip_line() + "The board " + board + " presented the key " + sim.pin +
                       "; no authority vouches for it and no key is recorded for it in " + pins +
                       " (VELTRAX_TRUST is strict)\n" + untrusted_line());
  EXPECT_FALSE(file_exists(pins));

  r = play_with({{"VELTRAX_TRUST", "none"}, {"VELTRAX_KNOWN_BOARDS", pins}});
  std::string unchecked =
      "The certificate of the board " + board + " was not checked (VELTRAX_TRUST is none)\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, unchecked);
  EXPECT_EQ(log(), ip_line() + unchecked);
  EXPECT_FALSE(file_exists(pins));
}

TEST_F(BoardTrustTest, BadTrustSettingStopsBeforeAnything) {
  start("");
  RunResult r = play_with({{"VELTRAX_TRUST", "always"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "VELTRAX_TRUST has an unknown value 'always' (use tofu, strict or none)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(file_exists(dir.file("log")));
  EXPECT_EQ(transcript_lines(read_file(dir.file("transcript")), 0), std::vector<std::string>{});
}

// A board whose certificate an authority signed for its address is trusted
// in strict mode without a recorded key, and its key is recorded then; one
// signed for another name is not trusted.
TEST_F(BoardTrustTest, CertificateAuthority) {
  make_authority();
  for (const char* san : {"IP:127.0.0.1", "DNS:other.example"}) {
    SCOPED_TRACE(san);
    make_signed_board(san);
    start("", {"--cert", dir.file("board.pem"), "--key", dir.file("board.key")}, false);
    RunResult r = play_with({{"VELTRAX_TRUST", "strict"},
                             {"VELTRAX_CA_FILE", dir.file("ca.pem")},
                             {"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}});
    bool vouched = std::string(san) == "IP:127.0.0.1";
    EXPECT_EQ(r.status, vouched ? 0 : 3);
    EXPECT_EQ(r.out, vouched ? "" : untrusted_line());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("known_boards")), vouched ? board + " " + sim.pin + "\n" : "");
    stop_sim(&sim);
  }
}

// Secrets in the traffic records: the board receives the real bytes, while
// neither the console nor the log holds them; the counts are those sent.
TEST_F(BoardRunTest, SecretsAreMaskedInRecords) {
  start("name GET raw \"<RESPONSE STATUS=\\\"0x0000\\\" SNMP_SECRET='r3ply'/>\"\n");
  std::string login = "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-1\"/>\n";
  std::string user = "<MOD_USER NAME='ops'><USER_PASSWORD VALUE='pw-2'/>\n";
  RunResult r = play(
      login.substr(0, login.size() - 1) + user.substr(0, user.size() - 1) + "<GET/>\n<END_QUARN/>",
      true);
  EXPECT_EQ(r.status, 0);
  std::string shown = sending("<?xml version=\"1.0\"?>\r\n") +
                      "Sending (44):\n<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********\"/>\n\n" +
                      receiving(kOk) +
                      "Sending (51):\n<MOD_USER NAME='ops'><USER_PASSWORD VALUE='********'/>\n\n" +
                      receiving(kOk) + sending("<GET/>\n") +
                      "Receiving (48):\n<RESPONSE STATUS=\"0x0000\" SNMP_SECRET='********'/>\n\n" +
                      sending(kTerminator) + receiving(kOk);
  EXPECT_EQ(r.out, ip_line() + shown);
  EXPECT_EQ(log(), ip_line() + shown + "No errors detected\n");
  std::vector<std::string> got = received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], R"(1 recv 44 "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-1\"/>\n")");
  EXPECT_EQ(got[2], R"(1 recv 51 "<MOD_USER NAME='ops'><USER_PASSWORD VALUE='pw-2'/>\n")");
}

}  // namespace

namespace {

struct MaskRunCase {
  const char* name;
  std::string rules;
  Env env;
  bool verbose;
  std::vector<std::string> commands;  // each command of the script as the board receives it
  std::string out;                    // the console after the address line
  // The log after the address line; empty: the console's text, then "No errors detected".
  std::string log;
  int status;
};

const std::string kDeclRecord = sending("<?xml version=\"1.0\"?>\r\n");
const std::string kEndRecords = sending(kTerminator) + receiving(kOk);
const std::string kLogin = "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"pw-4\"/>\n";
const std::string kRefused =
    "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"wrong password pw-4 for admin\"/>\n";
// The refused login's report: the line after it shows the command masked.
const std::string kBoardError =
    error_line("The ORVID board has returned an error") +
    command_line(1, "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"********\"/>");
const std::string kEcho = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"last login with pw-5\"/>\n";
const std::string kControls =
    "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"\x1b[2J\x1b]0;owned\x07 ok\r\nNo errors detected\x7f "
    "caf\xc3\xa9\"/>\n";

// Each script ends with the terminator command, which the board receives too.
const MaskRunCase kMaskRunCases[] = {
    {"a comment inside a command",
     "",
     {},
     true,
     {"<LOGIN USER_LOGIN=\"admin\" <!-- c --> PASSWORD=\"pw-1\"/>\n"},
     kDeclRecord +
         sending_as("<LOGIN USER_LOGIN=\"admin\" <!-- c --> PASSWORD=\"pw-1\"/>\n",
                    "<LOGIN USER_LOGIN=\"admin\" <!-- c --> PASSWORD=\"********\"/>\n") +
         receiving(kOk) + kEndRecords,
     "",
     0},
    {"element content and every kind of name",
     "",
     {},
     true,
     {"<SET_USER><NAME>ops</NAME><PASSWORD>pw-2</PASSWORD><OPTS PASSWD='a1' API_TOKEN='b2' "
      "COMMUNITY='c3' AUTH_KEY='d4' KEYBOARD='us'/>\n"},
     kDeclRecord +
         sending_as("<SET_USER><NAME>ops</NAME><PASSWORD>pw-2</PASSWORD><OPTS PASSWD='a1' "
                    "API_TOKEN='b2' COMMUNITY='c3' AUTH_KEY='d4' KEYBOARD='us'/>\n",
                    "<SET_USER><NAME>ops</NAME><PASSWORD>********</PASSWORD><OPTS "
                    "PASSWD='********' API_TOKEN='********' COMMUNITY='********' "
                    "AUTH_KEY='********' KEYBOARD='us'/>\n") +
         receiving(kOk) + kEndRecords,
     "",
     0},
    {"a private key in a command",
     "",
     {},
     true,
     {"<LOAD_CERT DATA=\"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0BAQEF\n"
      "-----END PRIVATE KEY-----\"/>\n"},
     kDeclRecord +
         sending_as(
             "<LOAD_CERT DATA=\"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0BAQEF\n"
             "-----END PRIVATE KEY-----\"/>\n",
             "<LOAD_CERT DATA=\"-----BEGIN PRIVATE KEY-----\n********\n"
             "-----END PRIVATE KEY-----\"/>\n") +
         receiving(kOk) + kEndRecords,
     "",
     0},
    {"a board error that quotes the password, without -v",
     "name LOGIN status 005f message \"wrong password pw-4 for admin\"\n",
     {},
     false,
     {kLogin},
     sending(kTerminator) + kBoardError,
     receiving_as(kRefused,
                  "<RESPONSE STATUS=\"0x005f\" MESSAGE=\"wrong password ******** for admin\"/>\n") +
         sending(kTerminator) + kBoardError,
     3},
    {"a board that echoes a password sent earlier",
     "name GET raw \"<RESPONSE STATUS=\\\"0x0000\\\" MESSAGE=\\\"last login with pw-5\\\"/>\\n\"\n",
     {},
     true,
     {"<LOGIN PASSWORD='pw-5'/>\n", "<GET/>\n"},
     kDeclRecord + sending_as("<LOGIN PASSWORD='pw-5'/>\n", "<LOGIN PASSWORD='********'/>\n") +
         receiving(kOk) + sending("<GET/>\n") +
         receiving_as(kEcho,
                      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"last login with ********\"/>\n") +
         kEndRecords,
     "",
     0},
    {"a password written with character references, quoted by the board",
     "name GET raw \"<RESPONSE STATUS=\\\"0x0000\\\" MESSAGE=\\\"s3cret!x and "
     "&#x73;3cret&#x21;x\\\"/>\\n\"\n",
     {},
     true,
     {"<LOGIN PASSWORD=\"&#115;3cret&#33;x\"/>\n", "<GET/>\n"},
     kDeclRecord +
         sending_as("<LOGIN PASSWORD=\"&#115;3cret&#33;x\"/>\n",
                    "<LOGIN PASSWORD=\"********\"/>\n") +
         receiving(kOk) + sending("<GET/>\n") +
         receiving_as("<RESPONSE STATUS=\"0x0000\" MESSAGE=\"s3cret!x and &#x73;3cret&#x21;x\"/>\n",
                      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"******** and ********\"/>\n") +
         kEndRecords,
     "",
     0},
    {"the words of VELTRAX_MASK",
     "",
     {{"VELTRAX_MASK", "pin, otp"}},
     true,
     {"<SET_PIN PIN='1234' OTP=\"55\" USER='ops'/>\n"},
     kDeclRecord +
         sending_as("<SET_PIN PIN='1234' OTP=\"55\" USER='ops'/>\n",
                    "<SET_PIN PIN='********' OTP=\"********\" USER='ops'/>\n") +
         receiving(kOk) + kEndRecords,
     "",
     0},
    {"control bytes from the script and from the board",
     "name GET raw \"<RESPONSE STATUS=\\\"0x0000\\\" MESSAGE=\\\"\\x1b[2J\\x1b]0;owned\\x07 "
     "ok\\r\\nNo errors detected\\x7f caf\\xc3\\xa9\\\"/>\\n\"\n",
     {},
     true,
     {"<NOTE TEXT='a\x01"
      "b'/>\n",
      "<GET/>\n"},
     kDeclRecord +
         sending_as("<NOTE TEXT='a\x01"
                    "b'/>\n",
                    "<NOTE TEXT='a\\x01b'/>\n") +
         receiving(kOk) + sending("<GET/>\n") +
         receiving_as(kControls,
                      "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"\\x1b[2J\\x1b]0;owned\\x07 "
                      "ok\r\nNo errors detected\\x7f caf\xc3\xa9\"/>\n") +
         kEndRecords,
     "",
     0},
};

// Secrets against a real board, as an operator meets them: the board receives
// the real bytes, while neither the console nor the log shows a secret; and a
// board's control bytes are shown, never obeyed.
TEST_F(BoardRunTest, SecretsAndControlBytesInRecords) {
  for (const MaskRunCase& c : kMaskRunCases) {
    SCOPED_TRACE(c.name);
    start(c.rules);
    std::string script;
    for (const std::string& command : c.commands) script += command;
    RunResult r = play(script + "<END_QUARN/>", c.verbose, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, (c.verbose ? ip_line() : "") + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), ip_line() + (c.log.empty() ? c.out + "No errors detected\n" : c.log));
    std::vector<std::string> sent = {kDecl};
    for (const std::string& command : c.commands)
      sent.push_back(transcript_record(1, "recv", command));
    if (c.status == 0 || c.status == 3) sent.push_back(transcript_record(1, "recv", kTerminator));
    EXPECT_EQ(received(), sent);
    stop_sim(&sim);
  }
}

// The core limit and the owner of the process's files in /proc, read while the
// run waits for a slow reply. The run makes no core dump: its core limit is 0,
// soft and hard, though it was started with a larger one. It is not dumpable:
// the kernel then gives its /proc files to root, whoever runs it, so the run
// goes as a user other than root.
TEST_F(BoardRunTest, NoCoreDumpWhileARunWaits) {
  start("name WAIT delay 2000\n");
  std::string cwd = dir.path();
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    cwd = dir.file("run");
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
    ASSERT_EQ(chown(cwd.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  write_file(cwd + "/cmds.xml", "<WAIT/>\n<END_QUARN/>");
  argv.insert(argv.end(), {VELTRAX_BIN, "-s", board, "-f", "cmds.xml", "-l", "log"});
  std::vector<std::string> env = {"VELTRAX_KNOWN_BOARDS=" + dir.file("known_boards")};
  SpawnOptions opts;
  opts.cwd = cwd;
  opts.env = &env;

  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
  rlim_t most = geteuid() == 0 ? RLIM_INFINITY : before.rlim_max;
  struct rlimit raised = {most, most};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &raised), 0);
  Child child;
  std::string err;
  bool started = spawn_child(argv[0], argv, opts, &child, &err);
  setrlimit(RLIMIT_CORE, &before);
  ASSERT_TRUE(started) << err;

  wait_transcript_line(dir.file("transcript"), transcript_record(1, "recv", "<WAIT/>\n"));
  std::string proc = "/proc/" + std::to_string(child.pid);
  std::string limits = read_file(proc + "/limits");
  std::string status = read_file(proc + "/status");
  struct stat st = {};
  int stat_rc = stat((proc + "/status").c_str(), &st);

  std::string out;
  std::string errors;
  EXPECT_TRUE(read_child_output(&child, 20000, &out, &errors));
  int wstatus = 0;
  ASSERT_TRUE(wait_child(child.pid, 20000, &wstatus));
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << errors;

  EXPECT_EQ(core_dump_limits(limits), "0 0") << limits;
  EXPECT_NE(status.find("Name:\tveltrax\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << status;
  EXPECT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(cwd + "/log"), ip_line() + "No errors detected\n");
}

}  // namespace
