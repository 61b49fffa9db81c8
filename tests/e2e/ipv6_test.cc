// The real binary against orvid-sim on ::1, a board named by a bracketed IPv6
// literal: a whole run, its log named after the board, the trust in its key
// and in an authority's certificate, and a link-local address with its zone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "records.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

const std::string kOk = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
const std::string kDecl = R"(1 recv 23 "<?xml version=\"1.0\"?>\r\n")";

// Whether a socket can be bound on ::1: a machine without IPv6 has no board there.
bool has_ipv6_loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

// Runs of the tool against a simulator that listens on ::1, named [::1]:PORT.
class Ipv6BoardTest : public SimRunTest {
 protected:
  void SetUp() override {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  }
  // Starts the simulator on ::1; with known, its key is recorded for [::1]:PORT.
  void start_v6(std::vector<std::string> args = {}, bool known = true) {
    args.insert(args.end(), {"--address", "::1"});
    start("", args, false);
    ASSERT_EQ(sim.ready_line.rfind("orvid-sim ready address=::1 port=", 0), 0u) << sim.ready_line;
    board = "[::1]:" + std::to_string(sim.port);
    if (known) write_file(dir.file("known_boards"), board + " " + sim.pin + "\n");
  }
  RunResult play_with(const Env& env, const std::vector<std::string>& log_args = {"-l", "log"}) {
    write_file(dir.file("cmds.xml"), "<AB/>\n<END_QUARN/>");
    std::vector<std::string> args = {"-s", board, "-f", "cmds.xml"};
    args.insert(args.end(), log_args.begin(), log_args.end());
    return run_tool(args, env);
  }
  std::string untrusted_line() { return error_line("The board's certificate is not trusted"); }
};

// A verbose run without -l: every record on the console, the log bearing the
// board's name as given, the board receiving every text.
TEST_F(Ipv6BoardTest, RunWithTheLogNamedAfterTheBoard) {
  start_v6();
  RunResult r = play_with({{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}}, {"-v"});
  std::string records = sending("<?xml version=\"1.0\"?>\r\n") + sending("<AB/>\n") +
                        receiving(kOk) + sending(kTerminator) + receiving(kOk);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ip_line() + records);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file(board)), ip_line() + records + "No errors detected\n");
  EXPECT_EQ(mode_of(dir.file(board)), 0600);
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, R"(1 recv 6 "<AB/>\n")",
                                                  R"(1 recv 13 "<END_QUARN/>\n")"}));
}

// A pin recorded for [::1]:PORT binds that board: the recorded key is
// accepted in strict mode, another key is refused before a byte of the script
// leaves, and a first use records the key under the name as given.
TEST_F(Ipv6BoardTest, PinBindsTheBoard) {
  start_v6();
  std::string pins = dir.file("known_boards");
  RunResult r = play_with({{"VELTRAX_TRUST", "strict"}, {"VELTRAX_KNOWN_BOARDS", pins}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log(), ip_line() + "No errors detected\n");

  std::string old_pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  write_file(pins, board + " " + old_pin + "\n");
  r = play_with({{"VELTRAX_KNOWN_BOARDS", pins}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, untrusted_line());
  EXPECT_EQ(log(), ip_line() + "The board " + board + " presented the key " + sim.pin +
                       "; the key recorded for it in " + pins + " is " + old_pin +
                       "; no authority vouches for the new key\n" + untrusted_line());
  EXPECT_EQ(read_file(pins), board + " " + old_pin + "\n");

  std::string fresh = dir.file("fresh_boards");
  r = play_with({{"VELTRAX_KNOWN_BOARDS", fresh}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(fresh), board + " " + sim.pin + "\n");
}

// An authority's certificate is checked against the board's IPv6 address: one
// signed for ::1 is trusted in strict mode with no key recorded (and its key is
// recorded then), one signed for 127.0.0.1 is not.
TEST_F(Ipv6BoardTest, AuthorityCheckedAgainstTheAddress) {
  make_authority();
  for (const char* san : {"IP:::1", "IP:127.0.0.1"}) {
    SCOPED_TRACE(san);
    make_signed_board(san);
    start_v6({"--cert", dir.file("board.pem"), "--key", dir.file("board.key")}, false);
    RunResult r = play_with({{"VELTRAX_TRUST", "strict"},
                             {"VELTRAX_CA_FILE", dir.file("ca.pem")},
                             {"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}});
    bool vouched = std::string(san) == "IP:::1";
    EXPECT_EQ(r.status, vouched ? 0 : 3);
    EXPECT_EQ(r.out, vouched ? "" : untrusted_line());
    // A board vouched for is pinned from then on.
    EXPECT_EQ(read_file(dir.file("known_boards")), vouched ? board + " " + sim.pin + "\n" : "");
    stop_sim(&sim);
  }
}

// The shell that runs inside a network namespace of its own: the loopback
// interface gets the link-local fe80::1, the simulator listens there, and the
// tool plays to [fe80::1%lo]:PORT with the simulator's key recorded first.
// The simulator ends after its one connection, or after 15 s whatever happens.
const char kZoneScript[] = R"(set -eu
ip link set lo up
ip addr add fe80::1/64 dev lo nodad
mkfifo ready
timeout 15 "$SIM" --address 'fe80::1%lo' --max-connections 1 >ready &
read -r line <ready
port=${line#* port=}
port=${port%% *}
echo "[fe80::1%lo]:$port ${line##* pin=}" >known_boards
status=0
VELTRAX_KNOWN_BOARDS=known_boards VELTRAX_TRUST=strict \
  "$VELTRAX" -s "[fe80::1%lo]:$port" -f cmds.xml || status=$?
wait
echo "port=$port status=$status"
)";

// A link-local address with its zone, in a network namespace of the test's own.
TEST(Ipv6ZoneTest, LinkLocalAddressWithItsZone) {
  std::string why;
  if (!can_unshare_net(&why)) {
    GTEST_SKIP() << "needs a network namespace of its own (unshare --net), which this user may "
                    "not make: "
                 << why;
  }
  ScopedTempDir dir;
  write_file(dir.file("zone.sh"), kZoneScript);
  write_file(dir.file("cmds.xml"), "<AB/>\n<END_QUARN/>");
  RunOptions opts;
  opts.cwd = dir.path();
  opts.prefix = {"unshare", "--net"};
  opts.env = {{"SIM", ORVID_SIM_BIN}, {"VELTRAX", VELTRAX_BIN}};
  opts.timeout_ms = 20000;
  RunResult r = run_binary("/bin/sh", {dir.file("zone.sh")}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string port = r.out.substr(5, r.out.find(' ') - 5);
  EXPECT_EQ(r.out, "port=" + port + " status=0\n");
  std::string board = "[fe80::1%lo]:" + port;
  EXPECT_EQ(read_file(dir.file(board)), "IP Address is: " + board + "\nNo errors detected\n");
}

}  // namespace
