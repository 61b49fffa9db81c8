// Starting, waiting for and stopping orvid-sim from the tests.
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts bin with args, its stdout (and its stderr when err_pipe is set) on pipes.
pid_t spawn_sim(const std::string& bin, const std::vector<std::string>& args, int* out_fd,
                int* err_fd) {
  int out[2] = {-1, -1};
  int errp[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (err_fd != nullptr && pipe2(errp, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err_fd != nullptr) posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  *out_fd = out[0];
  if (err_fd != nullptr) {
    close(errp[1]);
    *err_fd = errp[0];
  }
  return pid;
}

// Waits for pid until deadline (a now_ms time); the exit status, -1 after a
// signal, -2 on a time-out.
int wait_until(pid_t pid, long long deadline) {
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) return -2;
    usleep(2000);
  }
}

// The value of "key=" in a line of words, up to the next blank.
std::string word_value(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

SimProcess::~SimProcess() {
  stop_sim(this);
  if (out_fd >= 0) close(out_fd);
}

bool start_sim(SimProcess* sim, const std::string& bin, const std::vector<std::string>& args,
               std::string* err, int timeout_ms) {
  // A test that writes to a simulator that has gone must see EPIPE, not die.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> all = {"--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  sim->pid = spawn_sim(bin, all, &sim->out_fd, nullptr);
  if (sim->pid < 0) {
    *err = "cannot start " + bin;
    return false;
  }
  long long deadline = now_ms() + timeout_ms;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    long long left = deadline - now_ms();
    struct pollfd p = {sim->out_fd, POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = "no readiness line within " + std::to_string(timeout_ms) + " ms";
      stop_sim(sim);
      return false;
    }
    char chunk[512];
    ssize_t n = read(sim->out_fd, chunk, sizeof chunk);
    if (n <= 0) {
      int status = wait_until(sim->pid, now_ms() + 10000);
      sim->pid = -1;
      *err = "the simulator ended with status " + std::to_string(status) + " before it was ready";
      return false;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
  sim->ready_line = got.substr(0, got.find('\n'));
  sim->port = static_cast<int>(strtol(word_value(sim->ready_line, "port").c_str(), nullptr, 10));
  sim->pin = word_value(sim->ready_line, "pin");
  if (sim->port <= 0 || sim->pin.empty()) {
    *err = "bad readiness line: " + sim->ready_line;
    stop_sim(sim);
    return false;
  }
  return true;
}

int stop_sim(SimProcess* sim) {
  if (sim->pid <= 0) return -1;
  kill(sim->pid, SIGTERM);
  int status = wait_until(sim->pid, now_ms() + 10000);
  if (status == -2) {
    kill(sim->pid, SIGKILL);
    status = wait_until(sim->pid, now_ms() + 10000);
    if (status == -2) status = -1;
  }
  sim->pid = -1;
  return status;
}

int wait_sim_exit(SimProcess* sim, int timeout_ms) {
  if (sim->pid <= 0) return -1;
  int status = wait_until(sim->pid, now_ms() + timeout_ms);
  if (status == -2) return -1;
  sim->pid = -1;
  return status;
}

SimRun run_sim(const std::string& bin, const std::vector<std::string>& args, int timeout_ms) {
  SimRun run;
  signal(SIGPIPE, SIG_IGN);
  int out_fd = -1;
  int err_fd = -1;
  pid_t pid = spawn_sim(bin, args, &out_fd, &err_fd);
  if (pid < 0) return run;
  long long deadline = now_ms() + timeout_ms;
  struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dest[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    long long left = deadline - now_ms();
    if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(p[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        dest[i]->append(chunk, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        open_count--;
      }
    }
  }
  for (int i = 0; i < 2; i++) {
    if (p[i].fd >= 0) close(p[i].fd);
  }
  run.status = wait_until(pid, deadline);
  if (run.status == -2) {
    kill(pid, SIGKILL);
    wait_until(pid, now_ms() + 10000);
    run.status = -1;
  }
  return run;
}

std::string read_text_file(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

std::string wait_transcript_line(const std::string& path, const std::string& line, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    std::string text = read_text_file(path);
    if (("\n" + text).find("\n" + line + "\n") != std::string::npos) return text;
    if (now_ms() >= deadline) return text;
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
    if (conn != 0 && line.substr(0, sp) != std::to_string(conn)) continue;
    if (!event.empty()) {
      size_t sp2 = line.find(' ', sp + 1);
      if (line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1) != event)
        continue;
    }
    out.push_back(line);
  }
  return out;
}
