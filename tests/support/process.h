// Children of the tests: the real binaries, started one way, read and waited
// for with a deadline, and stopped by their process id only.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// How a child is started.
struct SpawnOptions {
  std::string cwd;                                // empty: the test's own
  const std::vector<std::string>* env = nullptr;  // "NAME=value" texts; null: the test's own
  bool pipe_in = false;    // standard input on a pipe (Child::in_fd), or /dev/null
  bool pipe_out = true;    // standard output on a pipe, or the test's own
  bool pipe_err = true;    // standard error on a pipe, or the test's own
  bool own_group = false;  // the child leads a process group of its own, as a shell's job does
};

// A child started by spawn_child; the parent's ends of its pipes, or -1.
struct Child {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts file (a path, or a name looked up in PATH) with argv, whose first
// text is the name the child sees. SIGPIPE has its default action in the
// child, as under a shell. False with *err when it could not be started.
bool spawn_child(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, Child* child, std::string* err);

// Reads the child's pipes into out and err until both are closed or timeout_ms
// has passed, then closes them. False on the time-out.
bool read_child_output(Child* child, int timeout_ms, std::string* out, std::string* err);

// Waits up to timeout_ms for pid to end; *wstatus is waitpid's status then.
// False when it is still running.
bool wait_child(pid_t pid, int timeout_ms, int* wstatus);

// Reads the child's output and waits for it to end, killing it (SIGKILL) once
// timeout_ms has passed; returns its exit status, or 128 + the number of the
// signal that ended it.
int finish_child(Child* child, int timeout_ms, std::string* out, std::string* err);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed; -1: not started
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                                       // empty: the test's own
  std::string argv0;                                     // empty: the binary's path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of a clean environment
  std::vector<std::string> prefix;  // a command to run the binary under, e.g. {"unshare", "--net"}
  int timeout_ms = 30000;           // the child is killed after this
};

// The environment of a test's child: env, and the tester's PATH unless env
// gives one. Nothing else of the tester's own settings leaks in, and no HOME,
// so that nothing is written to the tester's own files.
std::vector<std::string> clean_environment(
    const std::vector<std::pair<std::string, std::string>>& env);

// Puts args before the arguments of every run of a binary whose file name is
// name, for run_binary, start_binary and with_leading_args: a test binary
// that runs all its cases under one setting (the fleet's engine) sets it once.
void set_leading_args(const std::string& name, const std::vector<std::string>& args);

// args, after the leading arguments set for binary's file name.
std::vector<std::string> with_leading_args(const std::string& binary,
                                           const std::vector<std::string>& args);

// Runs binary with args in the clean environment of opts.env and waits for it.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const RunOptions& opts = {});

// The two halves of run_binary, for a test that acts on the child on its way
// (signals it, say): starts it as run_binary does (false with *err), then
// reads its output until it ends and waits for it, killing it after
// timeout_ms.
bool start_binary(const std::string& binary, const std::vector<std::string>& args,
                  const RunOptions& opts, Child* child, std::string* err);
RunResult finish_binary(Child* child, int timeout_ms);

// Whether this process may make a network namespace, as `unshare --net` does
// for the runs whose board names must not reach a name server; *why says what
// stops it when not.
bool can_unshare_net(std::string* why);

// The soft and hard limits on core dumps that a /proc/PID/limits text
// gives, as "soft hard"; empty when it gives none.
std::string core_dump_limits(const std::string& limits);
