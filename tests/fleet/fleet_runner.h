// Runs veltrax-fleet from the tests in the background, so that a test can
// signal it mid-run, feed its standard input and collect what it wrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "files.h"
#include "process.h"

// The engine that every run of veltrax-fleet in these tests is given
// (--engine), from FLEET_TEST_ENGINE: ctest runs the fleet's tests once per
// engine. fork when it is not set.
const std::string& fleet_test_engine();

// A program started in the background.
using Background = Child;

// Starts binary with args as run_binary does (opts.cwd, an environment of
// PATH and opts.env only, where a PATH of opts.env replaces the tester's),
// standard input fed from input. With own_group the
// program leads a process group of its own, as a shell's foreground job does.
bool start_background(const std::string& binary, const std::vector<std::string>& args,
                      const RunOptions& opts, const std::string& input, bool own_group,
                      Background* bg);

// Waits for the program to end (SIGKILL after timeout_seconds) and returns
// its status (128 + signal when a signal ended it) and output.
RunResult finish_background(Background* bg, int timeout_seconds = 30);

// The parent of pid; 0 when it is gone.
pid_t parent_of(pid_t pid);

// Whether pid is still running: neither gone nor a zombie.
bool is_running(pid_t pid);

// Whether pid has a file open at path.
bool has_open(pid_t pid, const std::string& path);

// The process ids of the runs under fleet (its children, or under the fork
// engine the children of its first helper or of the helpers that one forked)
// that have the log at log_path open.
std::vector<pid_t> runs_writing(pid_t fleet, const std::string& log_path);

// Waits up to timeout_ms until path exists.
bool wait_for_file(const std::string& path, int timeout_ms = 10000);
