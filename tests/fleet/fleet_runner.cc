// Running veltrax-fleet in the background from the tests.
#include "fleet_runner.h"

#include <unistd.h>

#include <chrono>
#include <thread>

bool start_background(const std::string& binary, const std::vector<std::string>& args,
                      const RunOptions& opts, const std::string& input, bool own_group,
                      Background* bg) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = clean_environment(opts.env);
  SpawnOptions spawn;
  spawn.cwd = opts.cwd;
  spawn.env = &env;
  spawn.pipe_in = true;
  spawn.own_group = own_group;
  std::string err;
  if (!spawn_child(binary, argv, spawn, bg, &err)) return false;
  // The input of the tests is small: it fits the pipe, so the write never waits.
  bool written = input.empty() || write(bg->in_fd, input.data(), input.size()) >= 0;
  close(bg->in_fd);
  bg->in_fd = -1;
  return written;
}

RunResult finish_background(Background* bg, int timeout_seconds) {
  RunResult result;
  result.status = finish_child(bg, timeout_seconds * 1000, &result.out, &result.err);
  return result;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return file_exists(path);
}
