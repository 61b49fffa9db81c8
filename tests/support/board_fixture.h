// A fixture that plays scripts through the real driver, scanner and exchange
// states against a fake board, with the log kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "errors.h"
#include "exchange.h"
#include "fake_board.h"
#include "globals.h"
#include "mem_log.h"
#include "records.h"
#include "scanner.h"
#include "states.h"

// Called with each script the fixture plays, before it is played; null: none.
// The fuzzer's seed maker sets it to keep every script the tests play.
inline void (*script_observer)(const std::string& script) = nullptr;

// The script's name as the fixture's runs give it with -f.
inline constexpr char kScriptName[] = "cmds.xml";

// What one played script left behind.
struct Played {
  std::vector<std::string> sent;  // every text written to the board, in order
  std::string out;                // standard output
  std::string log;                // the log's bytes
};

class BoardTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    snprintf(app_name, sizeof app_name, "veltrax");
    inputfilename = kScriptName;
    bio_out = BIO_new(BIO_s_mem());
    board = FakeBoard();
    install_fake_board(&board);
  }
  void TearDown() override {
    remove_fake_board();
    BIO_free(bio_out);
    bio_out = nullptr;
  }

  // Starts a case of a table afresh, as a new test would start.
  void fresh_run() {
    TearDown();
    SetUp();
  }

  // Board replies of status 0, enough for any script of the tests.
  static std::vector<std::string> good_replies(size_t n = 64) {
    return std::vector<std::string>(n, status_reply("0000"));
  }

  // Plays a script through do_commands, as the run does after the declaration.
  Played play(const std::string& script) {
    if (script_observer != nullptr) script_observer(script);
    std::string bytes = script;
    FILE* in = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "rb");
    if (in == nullptr) in = fopen("/dev/null", "rb");
    return play_stream(in);
  }

  // Plays script as a case of a table: in a fresh run, against a board that
  // answers every text with status 0.
  Played play_afresh(const std::string& script) {
    fresh_run();
    board.replies = good_replies();
    return play(script);
  }

  // Plays the script of a stream, then closes it.
  Played play_stream(FILE* in) {
    testing::internal::CaptureStdout();
    do_commands(in, buffer, BUFFER_SIZE);
    Played p;
    p.out = testing::internal::GetCapturedStdout();
    fclose(in);
    p.sent = board.written;
    p.log = log_text();
    return p;
  }

  // The log written so far.
  std::string log_text() { return mem_bio_text(bio_out); }

  // The error line of a code, as the console and the log show it.
  static std::string error_line(int code) { return ::error_line(error_table[code]); }
  // The error lines of codes reported one after the other.
  static std::string error_lines(const std::vector<int>& codes) {
    std::string lines;
    for (int code : codes) lines += error_line(code);
    return lines;
  }
  // The error lines of codes reported one after the other, the first followed
  // by the place in the script where its error was found.
  static std::string error_lines_at(const std::vector<int>& codes, script_position at) {
    std::string lines;
    for (size_t i = 0; i < codes.size(); i++) {
      lines += error_line(codes[i]);
      if (i == 0) lines += position_line(at.line, at.column);
    }
    return lines;
  }

  FakeBoard board;
};
