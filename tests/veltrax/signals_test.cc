// The signals that interrupt a run, caught by the real handler in a child of
// the test: a write they interrupt, a second signal during the grace, and a
// signal the tool was started with ignored. Each child ends by its signal (or
// exits) and leaves its log and the board's writes in files for the test.
#include "signals.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board_io.h"
#include "driver.h"
#include "files.h"
#include "globals.h"
#include "records.h"
#include "run.h"

namespace {

// What the board of a child does: the signal it raises during the first
// write, the signal it raises during the write under the grace (0: none),
// and the file it notes each write in, with the grace.
int first_signal = 0;
int grace_signal = 0;
std::string writes_file;

int signalling_write(SSL*, const void* data, int len) {
  FILE* f = fopen(writes_file.c_str(), "a");
  if (f != nullptr) {
    fprintf(f, "%d %.*s", board_grace ? 1 : 0, len, static_cast<const char*>(data));
    fclose(f);
  }
  if (!board_grace) {
    raise(first_signal);
    return BOARD_INTERRUPTED;
  }
  if (grace_signal != 0) {
    raise(grace_signal);
    // Not reached when the second signal ends the process at once.
    _exit(0);
  }
  return len;
}

class SignalsTest : public testing::Test {
 protected:
  // In the child: plays "<AB/>\n<CD/>" with -v after the declaration, the
  // console and the log in files; a write to the board raises the signals,
  // then the run ends as an interrupted run does.
  void play_interrupted_write() {
    if (freopen(dir.file("out").c_str(), "w", stdout) == nullptr) _exit(2);
    reset_run_state();
    snprintf(app_name, sizeof app_name, "veltrax");
    verbose = 1;
    bio_out = BIO_new_file(dir.file("log").c_str(), "w");
    catch_interrupts();
    session_open = true;
    board_write = signalling_write;
    char script[] = "<AB/>\n<CD/>";
    FILE* in = fmemopen(script, strlen(script), "rb");
    do_commands(in, buffer, BUFFER_SIZE);
    end_interrupted_run();
  }

  // The child is a fork of the test, so it writes in the test's directory.
  void SetUp() override { writes_file = dir.file("writes"); }

  ScopedTempDir dir;
};

// A signal during a write: the terminator command goes under the grace,
// error 15 is logged, and the process ends by the signal.
TEST_F(SignalsTest, DuringAWrite) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    first_signal = sig;
    grace_signal = 0;
    write_file(writes_file, "");
    EXPECT_EXIT(play_interrupted_write(), testing::KilledBySignal(sig), "");
    std::string shown = sending(kTerminator) + error_line("The run was interrupted");
    EXPECT_EQ(read_file(writes_file), "0 <AB/>\n1 " + kTerminator);
    EXPECT_EQ(read_file(dir.file("out")), shown);
    EXPECT_EQ(read_file(dir.file("log")), shown);
  }
}

// A second signal during the grace ends the process at once, by that signal.
TEST_F(SignalsTest, SecondSignalDuringTheGrace) {
  first_signal = SIGTERM;
  grace_signal = SIGINT;
  write_file(writes_file, "");
  EXPECT_EXIT(play_interrupted_write(), testing::KilledBySignal(SIGINT), "");
  EXPECT_EQ(read_file(writes_file), "0 <AB/>\n1 " + kTerminator);
}

// A signal that the tool was started with ignored (as nohup leaves SIGHUP)
// stays ignored; the others are caught.
TEST_F(SignalsTest, IgnoredSignalStaysIgnored) {
  auto child = [] {
    reset_run_state();
    signal(SIGHUP, SIG_IGN);
    catch_interrupts();
    raise(SIGHUP);
    int after_hup = interrupt_signal;
    raise(SIGTERM);
    _exit(after_hup == 0 && interrupt_signal == SIGTERM ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
