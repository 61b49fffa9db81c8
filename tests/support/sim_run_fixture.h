// A fixture that runs the real tool against orvid-sim on loopback, in a
// directory of the test's own: the simulator with a rules file and a
// transcript, the board's key recorded as an operator would record it, and
// the tool's console, log and the records the board received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"
#include "sim_process.h"

// Environment variables set for one run, on top of a clean environment.
using Env = std::vector<std::pair<std::string, std::string>>;

class SimRunTest : public testing::Test {
 protected:
  // Starts the simulator with rules, a transcript (unless with_transcript is
  // off) and any other options. With known, the board's key is recorded in the
  // file known_boards; without, that file is removed.
  void start(const std::string& rules = "", std::vector<std::string> args = {}, bool known = true) {
    rules_ = rules;
    write_file(dir.file("rules"), rules);
    args.insert(args.end(), {"--rules", dir.file("rules")});
    if (with_transcript) args.insert(args.end(), {"--transcript", dir.file("transcript")});
    std::string err;
    ASSERT_TRUE(start_sim(&sim, ORVID_SIM_BIN, args, &err)) << err;
    board = "127.0.0.1:" + std::to_string(sim.port);
    std::filesystem::remove(dir.file("known_boards"));
    if (known) write_file(dir.file("known_boards"), board + " " + sim.pin + "\n");
  }

  // Stops the simulator and starts it afresh with the same rules, without the
  // transcript and the log of the run before.
  void restart() {
    stop_sim(&sim);
    std::filesystem::remove(dir.file("transcript"));
    std::filesystem::remove(dir.file("log"));
    start(rules_);
  }

  // Runs the tool, invoked as "veltrax", in the test's directory with env only.
  RunResult run_tool(const std::vector<std::string>& args, const Env& env = {}) {
    RunOptions opts;
    opts.cwd = dir.path();
    opts.argv0 = "veltrax";
    opts.env = env;
    return run_binary(VELTRAX_BIN, args, opts);
  }

  // Plays script (the file cmds.xml) against the simulator, with -v when
  // with_v is set, known_boards as the pin file and env on top; the log is
  // the file "log".
  RunResult play(const std::string& script, bool with_v = false, const Env& env = {}) {
    write_file(dir.file("cmds.xml"), script);
    std::vector<std::string> args = {"-s", board, "-f", "cmds.xml", "-l", "log"};
    if (with_v) args.push_back("-v");
    Env all = {{"VELTRAX_KNOWN_BOARDS", dir.file("known_boards")}};
    all.insert(all.end(), env.begin(), env.end());
    return run_tool(args, all);
  }

  // The records the board received on the first connection, once it has seen
  // that connection end (none when no connection was made).
  std::vector<std::string> received() {
    std::string text;
    for (int i = 0; i < 200; i++) {
      text = read_file(dir.file("transcript"));
      if (text.find("\n1 close") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return transcript_lines(text, 1, "recv");
  }

  std::string log() { return read_file(dir.file("log")); }
  std::string ip_line() { return "IP Address is: " + board + "\n"; }

  // Makes a certification authority (ca.pem, ca.key) in the test's directory.
  void make_authority() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"});
  }

  // Makes a board certificate (board.pem, board.key) that the authority signed
  // for the subjectAltName san ("IP:127.0.0.1", "DNS:other.example").
  void make_signed_board(const std::string& san) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "board.key", "-out", "board.csr", "-subj", "/CN=board"});
    write_file(dir.file("ext"), "subjectAltName=" + san + "\n");
    openssl({"x509", "-req", "-in", "board.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "board.pem", "-days", "2", "-extfile", "ext"});
  }

  ScopedTempDir dir;
  SimProcess sim;
  std::string board;            // "127.0.0.1:PORT" of the running simulator
  bool with_transcript = true;  // the simulator writes the file transcript

 private:
  void openssl(const std::vector<std::string>& args) {
    RunResult r = run_binary("openssl", args, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string rules_;
};
