// Runs orvid-sim, the board simulator, from a test: starts it on a free
// loopback port, waits for its readiness line and stops it by its process id;
// reads its transcript (read_file of files.h reads any file of a test).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "files.h"

// A running simulator; its destructor stops it (SIGTERM, then waitpid).
struct SimProcess {
  pid_t pid = -1;
  int port = 0;
  std::string pin;         // "sha256//" and the base64 of its key's SHA-256
  long boards = 0;         // with --boards, their number (port and pin are then unset)
  std::string ready_line;  // the whole readiness line, without its line feed
  int out_fd = -1;         // the read end of its standard output

  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess();
};

// Starts the simulator at bin with "--port 0" and the extra args and waits up to
// timeout_ms for its readiness line. False with *err when it did not get ready
// (it is stopped then). Makes the calling process ignore SIGPIPE, so that a
// test's write to a simulator that has closed fails with EPIPE instead.
bool start_sim(SimProcess* sim, const std::string& bin, const std::vector<std::string>& args,
               std::string* err, int timeout_ms = 10000);

// Sends SIGTERM and waits (SIGKILL after 10 s). Returns the exit status, or -1
// when it did not exit by itself (killed by a signal). Does nothing (-1) when
// it is not running.
int stop_sim(SimProcess* sim);

// Waits up to timeout_ms for the simulator to exit by itself (after
// --max-connections, say). Returns its exit status, or -1 on a time-out or a signal.
int wait_sim_exit(SimProcess* sim, int timeout_ms);

// A run of the simulator to its end, for the options and files it refuses.
struct SimRun {
  int status = -1;  // exit status; -1 when killed by a signal or after a time-out
  std::string out;  // standard output
  std::string err;  // standard error
};
SimRun run_sim(const std::string& bin, const std::vector<std::string>& args,
               int timeout_ms = 10000);

// Waits up to timeout_ms until the transcript at path holds a line equal to
// line, and returns its text then (or at the time-out).
std::string wait_transcript_line(const std::string& path, const std::string& line,
                                 int timeout_ms = 10000);

// The lines of a transcript text that belong to connection conn (all of them
// when conn is 0) and, when event is not empty, whose event is event ("recv",
// "send", ...); each without its line feed.
std::vector<std::string> transcript_lines(const std::string& text, long conn,
                                          const std::string& event = "");

// The transcript line of a record that connection conn received or sent (event
// "recv" or "send"): its length and its bytes, escaped as the transcript
// escapes them.
std::string transcript_record(long conn, const std::string& event, const std::string& bytes);
