// orvid-sim serving a fleet of boards from one process: each board on a port
// and with a key of its own, rules that apply on some boards only, the files
// that list the boards, and the count of open sessions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "files.h"
#include "key_pins.h"
#include "sim_process.h"
#include "tls_client.h"

namespace {

// Waits up to 10 s for the file at path to hold exactly text; its text then.
std::string wait_file_text(const std::string& path, const std::string& text) {
  // The loop gives up after 10 s and hands back whatever the file held last, so a caller that
  // compares the result with the same text fails with the real content on show.
  long long deadline = monotonic_ms() + 10000;
  std::string got = read_file(path);
  while (got != text && monotonic_ms() < deadline) {
    usleep(2000);
    got = read_file(path);
  }
  return got;
}

// A folder per test, and a fleet started in it with its boards file read.
class FleetTest : public testing::Test {
 protected:
  // Starts a fleet of n boards with the extra args, its boards file at
  // boards_file() and its pins at known_boards(); the ports, in board order,
  // go to ports_.
  void start_fleet(SimProcess* sim, long n, const std::vector<std::string>& extra) {
    // The two paths are fixed for the whole test, so a second fleet started in one test writes to
    // the same files as the first.
    std::vector<std::string> args = {"--boards",    std::to_string(n), "--boards-file",
                                     boards_file(), "--known-boards",  known_boards()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    // A fatal assertion here leaves only this helper, not the test that called it. That is why
    // every caller checks HasFatalFailure() right after start_fleet.
    ASSERT_TRUE(start_sim(sim, ORVID_SIM_BIN, args, &err)) << err;
    // Drops the ports of an earlier fleet, since one test may start several in turn.
    ports_.clear();
    for (const std::string& line : lines_of(read_file(boards_file()))) {
      // The port follows the last colon, not the first: a line such as [::1]:4000 has colons
      // inside the address too, and rfind still yields 4000.
      ports_.push_back(
          static_cast<int>(strtol(line.substr(line.rfind(':') + 1).c_str(), nullptr, 10)));
    }
    // One line for each board is what makes port(b) a valid index for b from 1 to n.
    ASSERT_EQ(ports_.size(), static_cast<size_t>(n));
  }
  // Writes text to a file of the folder; its path.
  std::string file(const std::string& name, const std::string& text) {
    write_file(dir_.file(name), text);
    return dir_.file(name);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Only names the place. The simulator writes the file, so it has content only after a start.
  std::string boards_file() const { return dir_.file("boards"); }
  std::string known_boards() const { return dir_.file("known_boards"); }
  // Board b's port, b from 1.
  int port(long b) const { return ports_[static_cast<size_t>(b - 1)]; }

  // GoogleTest builds a new fixture object for each test, so files of one test never meet those of
  // another.
  ScopedTempDir dir_;
  // Board b is at index b - 1; empty until start_fleet has filled it.
  std::vector<int> ports_;
};

// Writes a self-signed certificate and its key (P-384) for --cert and --key;
// the pin of the key.
std::string write_own_certificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-384");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Both dates are offsets in seconds from now, so the certificate is valid for one hour from this
  // call.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers the serial number, the dates and the public
  // key; a change after it would make the signature wrong.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so reading it back asks for
  // nothing.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // Worked out from the key itself, before the key is freed below, so that it can be compared with
  // what a board presents.
  std::string pin = pin_worked_out(key);
  // The certificate holds its own reference to the key, so both have to be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return pin;
}

// Connects to every board in turn and builds, from the pins seen on the live connections, the text
// that the two files must hold. The simulator's own account is thus checked against what a client
// really meets.
TEST_F(FleetTest, EachBoardHasAPortAndAKeyOfItsOwn) {
  const std::string own_pin = write_own_certificate(path("cert.pem"), path("key.pem"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Must fit the address in args, as the client connects over this family.
    int family;
    std::string host;        // as the readiness line shows it
    std::string board_host;  // as the boards file writes it
    bool own_keys;           // else every board serves --cert
  };
  // Only the IPv6 case tells host from board_host: the readiness line shows the bare address,
  // while the boards file puts it in brackets to keep it apart from the port.
  const Case kCases[] = {
      {"fresh keys", {}, AF_INET, "127.0.0.1", "127.0.0.1", true},
      {"IPv6 loopback", {"--address", "::1"}, AF_INET6, "::1", "[::1]", true},
      {"one certificate for all",
       {"--cert", path("cert.pem"), "--key", path("key.pem")},
       AF_INET,
       "127.0.0.1",
       "127.0.0.1",
       false},
  };
  // The readiness line expected below spells this number out as boards=4, so the two change
  // together.
  const long kBoards = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimProcess sim;
    start_fleet(&sim, kBoards, c.args);
    if (HasFatalFailure()) return;
    EXPECT_EQ(sim.ready_line, "orvid-sim ready address=" + c.host + " boards=4");
    // The pin that each port presents, seen by a client of the test.
    std::string boards_text;
    std::string known_text;
    // Sets drop duplicates, so a size equal to kBoards proves that no two boards share a port or,
    // below, a pin.
    std::set<int> ports;
    std::set<std::string> pins;
    // Goes in board order because the files are compared as whole texts, line by line in that
    // order.
    for (long b = 1; b <= kBoards; b++) {
      Client client;
      ASSERT_TRUE(open_session(&client, port(b), c.family)) << "board " << b;
      std::string rec;
      ASSERT_TRUE(send_text(&client, "<GET_FW_VERSION/>\n"));
      EXPECT_EQ(read_record(&client, &rec), READ_DATA);
      EXPECT_EQ(rec, kOk);
      // Taken from the certificate of this session and not from the known-boards file, which is
      // still to be checked against it.
      const std::string pin = peer_pin(&client);
      const std::string board = c.board_host + ":" + std::to_string(port(b));
      boards_text += board + "\n";
      known_text += board + " " + pin + "\n";
      ports.insert(port(b));
      pins.insert(pin);
    }
    // Each case reuses the same paths, so an exact match also shows that nothing of an earlier
    // case is left in the files.
    EXPECT_EQ(read_file(boards_file()), boards_text);
    EXPECT_EQ(read_file(known_boards()), known_text);
    EXPECT_EQ(ports.size(), static_cast<size_t>(kBoards));
    if (c.own_keys) {
      EXPECT_EQ(pins.size(), static_cast<size_t>(kBoards));
    } else {
      // A set of just own_pin means that each of the four boards presented the key given with
      // --key.
      EXPECT_EQ(pins, std::set<std::string>{own_pin});
    }
  }
  // One board without --boards: today's readiness line, and the same files.
  SimProcess one;
  std::string err;
  // Without --boards the readiness line carries the port and the pin, which a fleet's line leaves
  // out; the two files keep the same format with a single line.
  ASSERT_TRUE(start_sim(&one, ORVID_SIM_BIN,
                        {"--boards-file", boards_file(), "--known-boards", known_boards()}, &err))
      << err;
  const std::string board = "127.0.0.1:" + std::to_string(one.port);
  EXPECT_EQ(one.ready_line, "orvid-sim ready address=127.0.0.1 port=" + std::to_string(one.port) +
                                " pin=" + one.pin);
  EXPECT_EQ(read_file(boards_file()), board + "\n");
  EXPECT_EQ(read_file(known_boards()), board + " " + one.pin + "\n");
}

// Sends the same command to boards with different rules and builds the whole expected transcript
// as it goes, comparing it after each session.
TEST_F(FleetTest, BoardListRulesApplyOnlyOnTheirBoards) {
  // The order matters: the first rule that applies on the board and matches wins. The last one has
  // no board list and would match SET anywhere, so it stands behind the others and is reached only
  // on board 3.
  const std::string rules = file("rules",
                                 "board 2,4-5 name SET status 0023\n"
                                 "board 1 name SET close\n"
                                 "name SET status 0001\n");
  const std::string transcript = path("transcript");
  SimProcess sim;
  start_fleet(&sim, 5, {"--rules", rules, "--transcript", transcript});
  if (HasFatalFailure()) return;
  // The rules set a status but no message, and a reply with such a status says "Command failed".
  const std::string k0023 = "<RESPONSE STATUS=\"0x0023\" MESSAGE=\"Command failed\"/>\n";
  const std::string k0001 = "<RESPONSE STATUS=\"0x0001\" MESSAGE=\"Command failed\"/>\n";
  struct Case {
    long board;
    std::string reply;  // empty: the board closes the session instead
  };
  // Board 3 twice: each board numbers its own sessions.
  const Case kCases[] = {{1, ""}, {2, k0023}, {3, k0001}, {4, k0023}, {5, k0023}, {3, k0001}};
  // Grows over all cases, as the transcript is one file for all boards.
  std::string expected;
  long sessions_on_3 = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE("board " + std::to_string(c.board));
    Client client;
    ASSERT_TRUE(open_session(&client, port(c.board)));
    ASSERT_TRUE(send_text(&client, "<SET/>\n"));
    std::string rec;
    if (c.reply.empty()) {
      EXPECT_EQ(read_record(&client, &rec), READ_CLOSED);
    } else {
      EXPECT_EQ(read_record(&client, &rec), READ_DATA);
      EXPECT_EQ(rec, c.reply);
      // Ends the session from the client's side, which the transcript records as "close peer".
      SSL_shutdown(client.ssl);
    }
    // A session is written as board:number, the number counting from 1 on each board. Board 3 is
    // visited twice, giving 3:1 and then 3:2; the others stay at 1.
    const std::string session =
        std::to_string(c.board) + ":" + std::to_string(c.board == 3 ? ++sessions_on_3 : 1);
    // The 23 bytes are the XML declaration that open_session has sent before the test's own
    // command: 21 characters, a carriage return and a line feed.
    expected += session + " accept\n" + session + " tls TLSv1.3 TLS_AES_256_GCM_SHA384\n" +
                session + " recv 23 \"<?xml version=\\\"1.0\\\"?>\\r\\n\"\n" + session +
                " recv 7 \"<SET/>\\n\"\n";
    if (c.reply.empty()) {
      expected += session + " close rule\n";
    } else {
      // Leaves off the final line feed, which is added below in its escaped form.
      std::string escaped = c.reply.substr(0, c.reply.size() - 1);
      // After the insert the quote sits at at + 1, so the search goes on at at + 2. The first
      // quote is at 17: the backslash takes 17, the quote moves to 18 and the search resumes at
      // 19. Resuming earlier would find the same quote for ever.
      for (size_t at = escaped.find('"'); at != std::string::npos; at = escaped.find('"', at + 2)) {
        escaped.insert(at, "\\");
      }
      // The count is of the bytes sent, not of the escaped text: 53 for either of the two replies.
      expected += session + " send " + std::to_string(c.reply.size()) + " \"" + escaped +
                  "\\n\"\n" + session + " close peer\n";
    }
    // The next session starts once this one's close is written, so that the
    // transcript's order is the test's.
    EXPECT_EQ(wait_transcript_line(transcript,
                                   session + (c.reply.empty() ? " close rule" : " close peer")),
              expected);
  }
}

// Follows the three counters through opens, a close and the stop: open goes up and down, while
// peak and accepted never fall.
TEST_F(FleetTest, StatsCountOpenSessionsOverEveryBoard) {
  const std::string stats = path("stats");
  const std::string transcript = path("transcript");
  SimProcess sim;
  // Board 1 gets two sessions, board 3 one and board 2 none at first, so a count kept for a single
  // board could not reach 3.
  start_fleet(&sim, 3, {"--stats", stats, "--transcript", transcript});
  if (HasFatalFailure()) return;
  // Written before the readiness line.
  EXPECT_EQ(read_file(stats), "open=0 peak=0 accepted=0\n");
  // On the heap so that the test can destroy this client midway while the others stay open.
  auto first = std::make_unique<Client>();
  Client second;
  Client third;
  ASSERT_TRUE(open_session(first.get(), port(1)));
  ASSERT_TRUE(open_session(&second, port(1)));
  ASSERT_TRUE(open_session(&third, port(3)));
  EXPECT_EQ(wait_file_text(stats, "open=3 peak=3 accepted=3\n"), "open=3 peak=3 accepted=3\n");
  // Sent before the client is destroyed, so that the session ends as "close peer" in the
  // transcript.
  SSL_shutdown(first->ssl);
  first.reset();
  // Only open drops; peak keeps the highest number seen.
  EXPECT_EQ(wait_file_text(stats, "open=2 peak=3 accepted=3\n"), "open=2 peak=3 accepted=3\n");
  Client fourth;
  ASSERT_TRUE(open_session(&fourth, port(2)));
  // Three are open again, which equals the peak and does not raise it; accepted counts the closed
  // session too and goes to 4.
  EXPECT_EQ(wait_file_text(stats, "open=3 peak=3 accepted=4\n"), "open=3 peak=3 accepted=4\n");
  EXPECT_EQ(stop_sim(&sim), 0);
  // Read without waiting, because the simulator has already ended and must have written its last
  // counts.
  EXPECT_EQ(read_file(stats), "open=0 peak=3 accepted=4\n");
  // Session 0 asks for the lines of every session, as the list expected below shows.
  std::vector<std::string> closes = transcript_lines(read_file(transcript), 0, "close");
  // The sessions still open all end at the stop, in no fixed order, so the lines are sorted before
  // they are compared.
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"1:1 close peer", "1:2 close stop", "2:1 close stop",
                                              "3:1 close stop"}));
}

TEST_F(FleetTest, WholeSessionFaultsApplyOnEveryBoard) {
  const std::string transcript = path("transcript");
  {
    SimProcess sim;
    start_fleet(&sim, 2, {"--close-on-accept", "--transcript", transcript});
    if (HasFatalFailure()) return;
    for (long b = 1; b <= 2; b++) {
      Client client;
      EXPECT_FALSE(tls_connect(&client, port(b))) << "board " << b;
      // Waiting for this close before going to the next board fixes the order of the lines, which
      // the whole-text comparison needs.
      wait_transcript_line(transcript, std::to_string(b) + ":1 close accept");
    }
    EXPECT_EQ(read_file(transcript),
              "1:1 accept\n1:1 close accept\n2:1 accept\n2:1 close accept\n");
  }
  {
    // One connection on each board; the simulator ends once both boards have
    // had theirs and both have ended, not when the first has.
    SimProcess sim;
    // The limit counts for each board by itself: with 1, this fleet takes two connections in all,
    // one on each port.
    start_fleet(&sim, 2, {"--max-connections", "1"});
    if (HasFatalFailure()) return;
    {
      Client client;
      ASSERT_TRUE(open_session(&client, port(1)));
      SSL_shutdown(client.ssl);
    }
    // Board 1 has had its only connection and takes no more, while board 2 must still serve below.
    EXPECT_EQ(tcp_connect(port(1)), -1);
    Client client;
    ASSERT_TRUE(open_session(&client, port(2)));
    std::string rec;
    ASSERT_TRUE(send_text(&client, "<X/>\n"));
    EXPECT_EQ(read_record(&client, &rec), READ_DATA);
    EXPECT_EQ(rec, kOk);
    SSL_shutdown(client.ssl);
    EXPECT_EQ(wait_sim_exit(&sim, 10000), 0);
  }
}

TEST_F(FleetTest, RefusesBadFleetsWithStatusTwo) {
  const std::string rules = file("rules", "name A status 0001\nboard 2-4 any close\n");
  // The folder "missing" is never made, so opening this path for writing fails with "No such file
  // or directory".
  const std::string missing = path("missing/file");
  // Has no line feed at its end, unlike the other messages; the comparison below adds it.
  const std::string bad_list = " (board numbers from 1 to 3 and rising ranges of them, as 3,7-9)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The two bad counts, 0 and 100001, lie just outside the range from 1 to 100000.
  const Case kCases[] = {
      {"no boards",
       {"--boards", "0", "--boards-file", boards_file()},
       "orvid-sim: bad value '0' for --boards: not a number from 1 to 100000\n"},
      {"too many boards",
       {"--boards", "100001", "--boards-file", boards_file()},
       "orvid-sim: bad value '100001' for --boards: not a number from 1 to 100000\n"},
      {"no boards file",
       {"--boards", "3"},
       "orvid-sim: --boards needs --boards-file, which tells the boards' ports\n"},
      {"a fixed port",
       {"--boards", "3", "--boards-file", boards_file(), "--port", "4000"},
       "orvid-sim: --port goes with one board; with --boards each gets a free port\n"},
      {"a board list past the fleet",
       {"--boards", "3", "--boards-file", boards_file(), "--rules", rules},
       "orvid-sim: " + rules + ": line 2: bad board list '2-4'" + bad_list},
      {"a board list past one board",
       {"--rules", rules},
       "orvid-sim: " + rules +
           ": line 2: bad board list '2-4' (board numbers from 1 to 1 and rising ranges of them, "
           "as 3,7-9)\n"},
      {"boards file not writable",
       {"--boards", "2", "--boards-file", missing},
       "orvid-sim: cannot write the boards file '" + missing + "': No such file or directory\n"},
      {"known-boards file not writable",
       {"--boards", "2", "--boards-file", boards_file(), "--known-boards", missing},
       "orvid-sim: cannot write the known-boards file '" + missing +
           "': No such file or directory\n"},
      {"stats file not writable",
       {"--boards", "2", "--boards-file", boards_file(), "--stats", missing},
       "orvid-sim: cannot write the stats file '" + missing + "': No such file or directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SimRun run = run_sim(ORVID_SIM_BIN, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err.back() == '\n' ? c.err : c.err + "\n");
    // A refused start must print nothing on standard output, where a caller looks for the
    // readiness line.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
