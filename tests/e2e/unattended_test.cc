// Unattended runs of the real binary on loopback: the time limits against a
// slow board, a board that stops answering, a listener that never completes
// the handshake and one whose backlog is full; the signals that interrupt a
// run; and a run that keeps what it logged and reports what it could not do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "files.h"
#include "loopback.h"
#include "process.h"
#include "records.h"
#include "sim_process.h"
#include "sim_run_fixture.h"

namespace {

// The bound the tests set, and how much later than it a run may end: the
// start of the process, the handshake and a loaded machine (a sanitizer build
// among many tests at once took 2 s). A run without the bound would wait for
// the board for minutes.
constexpr long long kBoundMs = 300;
constexpr long long kMarginMs = 2700;
const Env kReplyBound = {{"VELTRAX_REPLY_TIMEOUT", "0.3"}};

const std::string kNoAnswer = error_line("The ORVID board did not answer in time");
const std::string kInterrupted = error_line("The run was interrupted");
const std::string kDeclRecord = sending("<?xml version=\"1.0\"?>\r\n");
const std::string kDecl = R"(1 recv 23 "<?xml version=\"1.0\"?>\r\n")";
const std::string kAb = R"(1 recv 6 "<AB/>\n")";
const std::string kEnd = R"(1 recv 13 "<END_QUARN/>\n")";

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Whether bytes are one TLS record of the handshake (the client's hello) and
// nothing else: no alert, no record of data.
bool is_one_handshake_record(const std::string& bytes) {
  if (bytes.size() < 5 || bytes[0] != 0x16) return false;
  size_t len = static_cast<size_t>(static_cast<unsigned char>(bytes[3])) << 8 |
               static_cast<unsigned char>(bytes[4]);
  return bytes.size() == 5 + len;
}

class UnattendedRunTest : public SimRunTest {
 protected:
  // Aims the runs at a port of 127.0.0.1 (a listener of the test's own).
  void aim_at(int port) { board = "127.0.0.1:" + std::to_string(port); }

  // Plays a script as play does; *elapsed_ms gets the run's wall time.
  RunResult timed_play(const std::string& script, bool verbose, const Env& env,
                       long long* elapsed_ms) {
    long long started = monotonic_ms();
    RunResult r = play(script, verbose, env);
    *elapsed_ms = monotonic_ms() - started;
    return r;
  }

  // Starts a run as play would, without waiting for it, for a test that acts
  // on it on its way.
  void start_run(const std::string& script, bool verbose, Child* child) {
    write_file(dir.file("cmds.xml"), script);
    std::vector<std::string> args = {"-s", board, "-f", "cmds.xml", "-l", "log"};
    if (verbose) args.push_back("-v");
    RunOptions opts;
    opts.cwd = dir.path();
    opts.argv0 = "veltrax";
    opts.env = known_boards();
    std::string err;
    ASSERT_TRUE(start_binary(VELTRAX_BIN, args, opts, child, &err)) << err;
  }

  Env known_boards() { return {{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}}; }

  // Waits up to 5 s for the log to read text; returns what it read last.
  std::string wait_for_log(const std::string& text) {
    std::string now;
    for (long long deadline = monotonic_ms() + 5000; monotonic_ms() < deadline;) {
      now = log();
      if (now == text) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  }
};

// The reply's bound passes: the terminator command is written, within the
// same bound, and the run reports error 16.
TEST_F(UnattendedRunTest, ReplyTimeOut) {
  struct {
    const char* name;
    const char* rules;
    bool board_reads;  // the board reads on, so its transcript shows the terminator
  } cases[] = {
      {"a reply delayed past the bound", "name AB delay 5000\n", false},
      {"a board that has stopped answering", "any silent\n", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rules);
    long long elapsed = 0;
    RunResult r = timed_play("<AB/>\n<CD/>", true, kReplyBound, &elapsed);
    std::string shown =
        ip_line() + kDeclRecord + sending("<AB/>\n") + sending(kTerminator) + kNoAnswer;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log(), shown);
    EXPECT_GE(elapsed, kBoundMs);
    EXPECT_LT(elapsed, kBoundMs + kMarginMs);
    if (c.board_reads) {
      EXPECT_EQ(received(), (std::vector<std::string>{kDecl, kAb, kEnd}));
    }
    stop_sim(&sim);
  }
}

// A slow board is waited for as long as it takes without a bound, and within
// a bound longer than its delay; the exchange is the same either way.
TEST_F(UnattendedRunTest, SlowBoardWithinTheLimits) {
  struct {
    const char* name;
    Env env;
  } cases[] = {
      {"no limits", {}},
      {"limits of 0", {{"VELTRAX_CONNECT_TIMEOUT", "0"}, {"VELTRAX_REPLY_TIMEOUT", "0"}}},
      {"limits longer than the delay",
       {{"VELTRAX_CONNECT_TIMEOUT", "5"}, {"VELTRAX_REPLY_TIMEOUT", "5.5"}}},
  };
  const std::string ok = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("name AB delay 700\n");
    long long elapsed = 0;
    RunResult r = timed_play("<AB/>\n<END_QUARN/>", true, c.env, &elapsed);
    std::string shown = ip_line() + kDeclRecord + sending("<AB/>\n") + receiving(ok) +
                        sending(kTerminator) + receiving(ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(log(), shown + "No errors detected\n");
    EXPECT_GE(elapsed, 700);
    stop_sim(&sim);
  }
}

// A listener that never completes the handshake: error 16 within the bound,
// and nothing is written after the client's hello.
TEST_F(UnattendedRunTest, HandshakeTimeOut) {
  SilentListener listener;
  std::string err;
  ASSERT_TRUE(listener.open(4, &err)) << err;
  aim_at(listener.port());
  long long elapsed = 0;
  RunResult r = timed_play("<AB/>", true, kReplyBound, &elapsed);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, ip_line() + kNoAnswer);
  EXPECT_EQ(log(), ip_line() + kNoAnswer);
  EXPECT_GE(elapsed, kBoundMs);
  EXPECT_LT(elapsed, kBoundMs + kMarginMs);
  int fd = listener.accept_within(1000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(is_one_handshake_record(read_until_closed(fd, 2000)));
}

// A connect that stays unanswered fails as a refused one does, with the
// system's text for a time-out.
TEST_F(UnattendedRunTest, ConnectTimeOut) {
  SilentListener listener;
  std::string err;
  ASSERT_TRUE(listener.open(0, &err)) << err;
  ASSERT_TRUE(listener.fill_backlog(&err)) << err;
  aim_at(listener.port());
  long long elapsed = 0;
  RunResult r = timed_play("<AB/>", false, {{"VELTRAX_CONNECT_TIMEOUT", "0.3"}}, &elapsed);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "SIO_connect failure!!!\nPlease check log file for more information.\n");
  EXPECT_EQ(
      neutral_toolkit_lines(log()),
      ip_line() + "SIO_connect failure!!!\n" +
          "TID:error:0200206E:system library:connect:Connection timed out:connect.cc:N:host=" +
          board + "\nTID:error:10065068::lib(16) :SIO_CONNECT:connect error:connect.cc:N:\n");
  EXPECT_GE(elapsed, kBoundMs);
  EXPECT_LT(elapsed, kBoundMs + kMarginMs);
}

// A signal while the tool waits for a reply: the terminator command reaches
// the board, error 15 is reported, and the process ends by the signal.
TEST_F(UnattendedRunTest, SignalDuringARead) {
  for (int sig : kSignals) {
    SCOPED_TRACE(strsignal(sig));
    start("any silent\n");
    Child child;
    start_run("<AB/>\n<CD/>", true, &child);
    wait_transcript_line(dir.file("transcript"), kAb, 5000);
    kill(child.pid, sig);
    RunResult r = finish_binary(&child, 10000);
    std::string shown =
        ip_line() + kDeclRecord + sending("<AB/>\n") + sending(kTerminator) + kInterrupted;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(log(), shown);
    EXPECT_EQ(received(), (std::vector<std::string>{kDecl, kAb, kEnd}));
    stop_sim(&sim);
  }
}

// A signal during the handshake: no session, so nothing is written after the
// client's hello; error 15 and the end by the signal.
TEST_F(UnattendedRunTest, SignalDuringTheHandshake) {
  for (int sig : kSignals) {
    SCOPED_TRACE(strsignal(sig));
    SilentListener listener;
    std::string err;
    ASSERT_TRUE(listener.open(4, &err)) << err;
    aim_at(listener.port());
    Child child;
    start_run("<AB/>", true, &child);
    int fd = listener.accept_within(5000);
    ASSERT_GE(fd, 0);
    // The client's hello has arrived: the tool waits for the board's.
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    kill(child.pid, sig);
    RunResult r = finish_binary(&child, 10000);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out, ip_line() + kInterrupted);
    EXPECT_EQ(log(), ip_line() + kInterrupted);
    EXPECT_TRUE(is_one_handshake_record(read_until_closed(fd, 2000)));
  }
}

// A signal during a connect that stays unanswered abandons it at once.
TEST_F(UnattendedRunTest, SignalDuringTheConnect) {
  SilentListener listener;
  std::string err;
  ASSERT_TRUE(listener.open(0, &err)) << err;
  ASSERT_TRUE(listener.fill_backlog(&err)) << err;
  aim_at(listener.port());
  Child child;
  start_run("<AB/>", false, &child);
  // The address line comes right before the connect.
  EXPECT_EQ(wait_for_log(ip_line()), ip_line());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child.pid, SIGTERM);
  RunResult r = finish_binary(&child, 10000);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, kInterrupted);
  EXPECT_EQ(log(), ip_line() + kInterrupted);
}

// A run killed outright while it waits keeps every record it made.
TEST_F(UnattendedRunTest, KilledRunKeepsItsRecords) {
  start("any silent\n");
  Child child;
  start_run("<AB/>\n<CD/>", true, &child);
  std::string records = ip_line() + kDeclRecord + sending("<AB/>\n");
  EXPECT_EQ(wait_for_log(records), records);
  kill(child.pid, SIGKILL);
  RunResult r = finish_binary(&child, 10000);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(log(), records);
}

// A log that cannot be written is said once, with the system's reason, and
// fails the run although the board took every command.
TEST_F(UnattendedRunTest, LogThatCannotBeWritten) {
  start("");
  write_file(dir.file("cmds.xml"), "<AB/>\n<END_QUARN/>");
  RunResult r = run_tool({"-s", board, "-f", "cmds.xml", "-l", "/dev/full", "-v"}, known_boards());
  const std::string ok = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Cannot write output file: No space left on device\n");
  EXPECT_EQ(r.out, ip_line() + kDeclRecord + sending("<AB/>\n") + receiving(ok) +
                       sending(kTerminator) + receiving(ok));
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, kAb, kEnd}));
}

// A script whose first read fails: error 18 after the terminator command,
// then error 8, as no command was completed.
TEST_F(UnattendedRunTest, ScriptReadThatFails) {
  start("");
  RunResult r = run_tool({"-s", board, "-f", "/proc/self/mem", "-l", "log"}, known_boards());
  std::string lines = error_line("The script could not be read") +
                      error_line("There were no commands executed from this script");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(log(), ip_line() + lines);
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, kEnd}));
}

// A script from a FIFO: the end of its writer is the end of the script.
TEST_F(UnattendedRunTest, ScriptFromAFifo) {
  start("");
  std::string fifo = dir.file("cmds.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The writer opens once the tool reads, and writes the script in two parts.
  std::thread writer([&] {
    int fd = -1;
    for (long long deadline = monotonic_ms() + 5000; fd < 0 && monotonic_ms() < deadline;) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    const std::string parts[] = {"<AB/>\n<END", "_QUARN/>\n"};
    for (const std::string& part : parts) {
      if (write(fd, part.data(), part.size()) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
  });
  RunResult r = run_tool({"-s", board, "-f", fifo, "-l", "log"}, known_boards());
  writer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log(), ip_line() + "No errors detected\n");
  EXPECT_EQ(received(), (std::vector<std::string>{kDecl, kAb, kEnd}));
}

// The per-run result of a run that a time limit or a signal ended: its
// outcome, its status and its first error.
TEST_F(UnattendedRunTest, ResultOfARunCutShort) {
  using json = nlohmann::ordered_json;
  start("any silent\n");
  Env env = {{"VELTRAX_RESULT", dir.file("r.json")}, {"VELTRAX_REPLY_TIMEOUT", "0.3"}};
  RunResult r = play("<AB/>", false, env);
  json timed_out = json::parse(read_file(dir.file("r.json")), nullptr, false);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(timed_out["status"], 3);
  EXPECT_EQ(timed_out["outcome"], "timed out");
  EXPECT_EQ(timed_out["error"]["code"], 16);

  restart();
  write_file(dir.file("cmds.xml"), "<AB/>");
  Child child;
  RunOptions opts;
  opts.cwd = dir.path();
  opts.argv0 = "veltrax";
  opts.env = {{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")},
              {"VELTRAX_RESULT", dir.file("r.json")}};
  std::string err;
  ASSERT_TRUE(
      start_binary(VELTRAX_BIN, {"-s", board, "-f", "cmds.xml", "-l", "log"}, opts, &child, &err))
      << err;
  wait_transcript_line(dir.file("transcript"), kAb, 5000);
  kill(child.pid, SIGTERM);
  r = finish_binary(&child, 10000);
  json interrupted = json::parse(read_file(dir.file("r.json")), nullptr, false);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(interrupted["status"], 128 + SIGTERM);
  EXPECT_EQ(interrupted["outcome"], "interrupted");
  EXPECT_EQ(interrupted["error"]["code"], 15);
}

}  // namespace
