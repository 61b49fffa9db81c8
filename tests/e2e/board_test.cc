// The real binary against orvid-sim on loopback: the whole run, byte for byte
// on the console, in the log and on the wire.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim_process.h"

namespace {

const std::string kDecl = R"(1 recv 23 "<?xml version=\"1.0\"?>\r\n")";
const std::string kOk = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
const std::string kTerm = "<END_QUARN/>\n";

std::string sending(const std::string& text) {
  return "Sending (" + std::to_string(text.size()) + "):\n" + text + "\n";
}
std::string receiving(const std::string& reply) {
  return "Receiving (" + std::to_string(reply.size() + 1) + "):\n" + reply + "\n\n";
}
std::string error_line(const std::string& message) { return "veltrax: ERROR: " + message + "\n"; }

class BoardRunTest : public testing::Test {
 protected:
  // Starts the simulator with a rules file and a transcript, and any options.
  void start(const std::string& rules, std::vector<std::string> args = {}) {
    write_file(dir.file("rules"), rules);
    args.insert(args.end(), {"--rules", dir.file("rules"), "--transcript", dir.file("transcript")});
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, args, &err)) << err;
    board = "127.0.0.1:" + std::to_string(sim.port);
    // The board is known: its key is recorded as an operator would record it.
    write_file(dir.file("known_boards"), board + " " + sim.pin + "\n");
  }

  // Plays a script against the simulator; the log is the file "log".
  RunResult play(const std::string& script, bool verbose) {
    write_file(dir.file("cmds.xml"), script);
    std::vector<std::string> args = {"-s", board, "-f", "cmds.xml", "-l", "log"};
    if (verbose) args.push_back("-v");
    RunOptions opts;
    opts.cwd = dir.path();
    opts.argv0 = "veltrax";
    opts.env = {{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}};
    return run_binary(VELTRAX_BIN, args, opts);
  }

  // The records the board received on the first connection, once it has
  // seen that connection end.
  std::vector<std::string> received() {
    std::string text;
    for (int i = 0; i < 200; i++) {
      text = read_text_file(dir.file("transcript"));
      if (text.find("\n1 close") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return transcript_lines(text, 1, "recv");
  }

  std::string log() { return read_file(dir.file("log")); }
  std::string ip_line() { return "IP Address is: " + board + "\n"; }

  ScopedTempDir dir;
  SimProcess sim;
  std::string board;
};

TEST_F(BoardRunTest, VerboseRunRecordsEveryText) {
  start("");
  RunResult r = play("<!-- c -->\n<LOGIN USER='admin'/>\r\n<END_QUARN/>", true);
  std::string records = sending("<?xml version=\"1.0\"?>\r\n") + sending("<LOGIN USER='admin'/>\n") +
                        receiving(kOk) + sending(kTerm) + receiving(kOk);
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
  std::string reply;  // what the board sends for AB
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
      EXPECT_EQ(r.out.substr(r.out.find("veltrax: ERROR")), error_line(c.message));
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
  std::string line = error_line("The ORVID board has returned an error");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, sending(kTerm) + line);
  EXPECT_EQ(log(), ip_line() + receiving(reply) + sending(kTerm) + line);
}

TEST_F(BoardRunTest, BoardErrorWithVerbose) {
  start("name AB status 0001 message \"Bad\"\n");
  RunResult r = play("<AB/>\n<CD/>", true);
  std::string reply = "<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Bad\"/>\n";
  std::string line = error_line("The ORVID board has returned an error");
  std::string decl = sending("<?xml version=\"1.0\"?>\r\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, ip_line() + decl + sending("<AB/>\n") + receiving(reply) + sending(kTerm) + line);
  EXPECT_EQ(log(), ip_line() + decl + sending("<AB/>\n") + receiving(reply) + receiving(reply) +
                       sending(kTerm) + line);
}

// The first part of a split reply answers its command; the rest is what the
// next command reads.
TEST_F(BoardRunTest, ReplySplitOverTwoRecords) {
  start("name AB split 2\n");
  RunResult r = play("<AB/><CD/>", true);
  EXPECT_EQ(r.status, 3);
  std::string first = "<RESPONSE STATUS=\"0x0000";
  std::string rest = "\" MESSAGE=\"No error\"/>\n";
  EXPECT_NE(r.out.find(sending("<AB/>\n") + receiving(first) + sending("<CD/>\n") + receiving(rest)),
            std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find("veltrax: ERROR")),
            error_line("Cannot interpret response from the ORVID board.  The response must be corrupt"));
}

TEST_F(BoardRunTest, ReplyOfExactly2046Bytes) {
  start("name AB pad 2046\n");
  RunResult r = play("<AB/>", true);
  EXPECT_EQ(r.status, 0);
  std::string reply = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>" + std::string(2046 - 47, ' ') + "\n";
  EXPECT_EQ(reply.size(), 2046u);
  EXPECT_NE(r.out.find("Receiving (2047):\n" + reply + "\n\n"), std::string::npos);
}

// END_QUARN inside a quoted value makes that command the terminator: only
// whitespace, comments and commands may follow it.
TEST_F(BoardRunTest, TerminatorInsideAQuotedValue) {
  start("");
  RunResult r = play("<AB V=\"END_QUARN\"/>\n<CD/> x", false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, error_line("There was text in the file that was past the \"END_QUARN\" command"));
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, R"(1 recv 20 "<AB V=\"END_QUARN\"/>\n")",
                                                  R"(1 recv 6 "<CD/>\n")", R"(1 recv 13 "<END_QUARN/>\n")"}));
}

// The board closes instead of replying: the terminator's write is still
// attempted; a board that drops the connection makes that write fail. The
// process is never ended by SIGPIPE.
TEST_F(BoardRunTest, BoardClosesInsteadOfReplying) {
  struct {
    const char* rule;
    const char* message;
  } cases[] = {
      {"name AB close", "Data receive failed"},
      {"name AB drop", "Cannot send command.  Are you using the correct encription strength?"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rule);
    start(std::string(c.rule) + "\n");
    RunResult r = play("<AB/>\n<CD/>", false);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, error_line(c.message));
    EXPECT_EQ(log(), ip_line() + error_line(c.message));
    stop_sim(&sim);
  }
}

// A handshake that fails: one error line, no error 8, nothing sent after it.
TEST_F(BoardRunTest, FailedHandshake) {
  start("", {"--close-on-accept"});
  RunResult r = play("<AB/>", true);
  std::string line = error_line("Cannot send command.  Are you using the correct encription strength?");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, ip_line() + line);
  EXPECT_EQ(log(), ip_line() + line);
  EXPECT_EQ(received(), std::vector<std::string>{});
}

// Every protocol generation a board may speak completes a script.
TEST_F(BoardRunTest, EveryProtocolVersion) {
  for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
    SCOPED_TRACE(version);
    start("", {"--tls", version});
    RunResult r = play("<AB/>\n<END_QUARN/>", false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(log(), ip_line() + "No errors detected\n");
    std::string text = read_text_file(dir.file("transcript"));
    std::string tls = transcript_lines(text, 1, "tls").at(0);
    std::string expected_name = std::string("TLSv1") + (version[2] == '0' ? "" : std::string(".") + version[2]);
    EXPECT_EQ(tls.substr(0, tls.find(' ', 6)), "1 tls " + expected_name);
    stop_sim(&sim);
  }
}

// A log line of the toolkit with its thread id and source line made neutral.
std::string neutral(const std::string& log) {
  static const std::regex thread_id("(^|\n)[0-9]+:error:");
  static const std::regex source_line(":connect\\.cc:[0-9]+:");
  std::string s = std::regex_replace(log, thread_id, "$1TID:error:");
  return std::regex_replace(s, source_line, ":connect.cc:N:");
}

// A port on loopback that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(BoardRunTest, ConnectionFailures) {
  std::string refused = "127.0.0.1:" + std::to_string(closed_port());
  struct {
    const char* name;
    std::string server;
    std::string lines;  // the toolkit's lines in the log
  } cases[] = {
      {"refused", refused,
       "TID:error:0200206F:system library:connect:Connection refused:connect.cc:N:host=" + refused +
           ":443\nTID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:N:\n"},
      {"number above 255", "256.1.1.1",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:N:host=256.1.1.1\n"},
      {"three numbers", "10.0.0",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:N:host=10.0.0\n"},
      {"two dots in a row", "10..0.1",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:N:host=10..0.1\n"},
      {"a digit first and few dots", "3host",
       "TID:error:1006706B::lib(16) :SIO_GET_HOST_IP:invalid ip address:connect.cc:N:host=3host\n"},
      {"name that cannot be looked up", "no-such-board.invalid",
       "TID:error:10067066::lib(16) :SIO_GET_HOST_IP:bad hostname lookup:connect.cc:N:"
       "host=no-such-board.invalid\n"},
      {"port text that names no service", "127.0.0.1:https",
       "TID:error:02003000:system library:getservbyname:reason(0):connect.cc:N:service='https:443'\n"},
      {"slash before any colon", "board/x",
       "TID:error:1006506E::lib(16) :SIO_CONNECT:no port specified:connect.cc:N:host=board/x:443\n"},
  };
  write_file(dir.file("cmds.xml"), "<AB/>");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    opts.cwd = dir.path();
    // No name lookup may leave the machine.
    if (c.server != refused) opts.prefix = {"unshare", "--net"};
    RunResult r = run_binary(VELTRAX_BIN, {"-s", c.server, "-f", "cmds.xml", "-l", "log"}, opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "SIO_connect failure!!!\nPlease check log file for more information.\n");
    EXPECT_EQ(neutral(log()), "IP Address is: " + c.server + "\nSIO_connect failure!!!\n" + c.lines);
  }
}

}  // namespace
