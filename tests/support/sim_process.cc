// Starting, waiting for and stopping orvid-sim from the tests.
#include "sim_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "process.h"

namespace {

// Waits up to timeout_ms for pid: its exit status, -1 after a signal, -2 on a
// time-out.
int wait_exit(pid_t pid, int timeout_ms) {
  int wstatus = 0;
  // The -2 keeps a process that is still running, and so may still be killed, apart from one that
  // a signal ended.
  if (!wait_child(pid, timeout_ms, &wstatus)) return -2;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The value of "key=" in a line of words, up to the next blank.
std::string word_value(const std::string& line, const std::string& key) {
  // The blank before the key stops "port" from matching inside a longer word, and means a key at
  // the very start of the line is not found.
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  // Skips the blank, the key and the equals sign: for "port" that is 4 + 2 = 6 characters.
  at += key.size() + 2;
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Reads the simulator's standard output up to its first line feed, for up to
// timeout_ms. False with *err when the line did not come.
bool read_ready_line(SimProcess* sim, int timeout_ms, std::string* line, std::string* err) {
  long long deadline = monotonic_ms() + timeout_ms;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    long long left = deadline - monotonic_ms();
    struct pollfd p = {sim->out_fd, POLLIN, 0};
    // A deadline already passed gives 0, the same as a poll that timed out.
    int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = "no readiness line within " + std::to_string(timeout_ms) + " ms";
      return false;
    }
    char chunk[512];
    ssize_t n = read(sim->out_fd, chunk, sizeof chunk);
    if (n <= 0) {
      int status = wait_exit(sim->pid, 10000);
      // Clearing the id keeps a later stop_sim from signalling a process that was already waited
      // for.
      sim->pid = -1;
      *err = "the simulator ended with status " + std::to_string(status) + " before it was ready";
      return false;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
  *line = got.substr(0, got.find('\n'));
  return true;
}

}  // namespace

SimProcess::~SimProcess() {
  // A test that returns early thus leaves no simulator running.
  stop_sim(this);
  if (out_fd >= 0) close(out_fd);
}

bool start_sim(SimProcess* sim, const std::string& bin, const std::vector<std::string>& args,
               std::string* err, int timeout_ms) {
  // A test that writes to a simulator that has gone must see EPIPE, not die.
  signal(SIGPIPE, SIG_IGN);
  // Port 0 lets the system pick a free port, so tests can run side by side; the chosen one is read
  // from the readiness line.
  std::vector<std::string> argv = {bin, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions opts;
  // The simulator's error output goes to the test's own, as nothing here would drain a pipe for
  // it.
  opts.pipe_err = false;
  Child child;
  if (!spawn_child(bin, argv, opts, &child, err)) return false;
  sim->pid = child.pid;
  sim->out_fd = child.out_fd;
  if (!read_ready_line(sim, timeout_ms, &sim->ready_line, err)) {
    stop_sim(sim);
    return false;
  }
  sim->port = static_cast<int>(strtol(word_value(sim->ready_line, "port").c_str(), nullptr, 10));
  sim->pin = word_value(sim->ready_line, "pin");
  sim->boards = strtol(word_value(sim->ready_line, "boards").c_str(), nullptr, 10);
  // A missing word reads as "" and strtol makes it 0. A line with a positive boards count passes
  // without port or pin; otherwise both are needed.
  if (sim->boards <= 0 && (sim->port <= 0 || sim->pin.empty())) {
    *err = "bad readiness line: " + sim->ready_line;
    stop_sim(sim);
    return false;
  }
  return true;
}

int stop_sim(SimProcess* sim) {
  if (sim->pid <= 0) return -1;
  kill(sim->pid, SIGTERM);
  // SIGTERM gets ten seconds to work before SIGKILL follows. An end by signal gives -1, so only an
  // orderly exit returns a status of 0 or more.
  int status = wait_exit(sim->pid, 10000);
  if (status == -2) {
    kill(sim->pid, SIGKILL);
    status = wait_exit(sim->pid, 10000);
    if (status == -2) status = -1;
  }
  sim->pid = -1;
  return status;
}

int wait_sim_exit(SimProcess* sim, int timeout_ms) {
  if (sim->pid <= 0) return -1;
  int status = wait_exit(sim->pid, timeout_ms);
  // The id is kept on a time-out, so stop_sim can still end the process.
  if (status == -2) return -1;
  sim->pid = -1;
  return status;
}

SimRun run_sim(const std::string& bin, const std::vector<std::string>& args, int timeout_ms) {
  SimRun run;
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child;
  if (!spawn_child(bin, argv, {}, &child, &run.err)) return run;
  long long start = monotonic_ms();
  // The result is not needed: the wait below decides whether the run ended in time.
  read_child_output(&child, timeout_ms, &run.out, &run.err);
  // Streams that closed just now belong to a child that is ending: give it a
  // moment even when the time is up.
  int left = timeout_ms - static_cast<int>(monotonic_ms() - start);
  // With a timeout of 5000 ms and 4800 used, 200 are left and the wait is raised to 1000.
  run.status = wait_exit(child.pid, left > 1000 ? left : 1000);
  if (run.status == -2) {
    kill(child.pid, SIGKILL);
    wait_exit(child.pid, 10000);
    run.status = -1;
  }
  return run;
}

std::string wait_transcript_line(const std::string& path, const std::string& line, int timeout_ms) {
  long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    std::string text = read_file(path);
    // The line feed put in front lets the first line match, and the one behind rejects a line that
    // is only partly written.
    if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return text;
    // The text comes back on a time-out as well, so the caller must check it for the line.
    if (monotonic_ms() >= deadline) return text;
    usleep(2000);
  }
}

std::vector<std::string> transcript_lines(const std::string& text, long conn,
                                          const std::string& event) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // A conn of 0 takes the lines of every connection.
    if (conn != 0 && line.substr(0, sp) != std::to_string(conn)) continue;
    if (!event.empty()) {
      size_t sp2 = line.find(' ', sp + 1);
      // Compares the whole second word: in "3 recv 5" the blanks are at 1 and 6, so the 4
      // characters from 2 are taken.
      if (line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1) != event)
        continue;
    }
    out.push_back(line);
  }
  return out;
}

std::string transcript_record(long conn, const std::string& event, const std::string& bytes) {
  std::string escaped;
  for (char ch : bytes) {
    // As a signed char, a byte above 0x7f could turn negative and print as more than two hex
    // digits.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\0':
        escaped += "\\0";
        break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          escaped += ch;
        } else {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          escaped += hex;
        }
    }
  }
  // The count is of the raw bytes, before escaping: connection 1, event recv and the two bytes a
  // and line feed give 1 recv 2 "a\n".
  return std::to_string(conn) + " " + event + " " + std::to_string(bytes.size()) + " \"" + escaped +
         "\"";
}
