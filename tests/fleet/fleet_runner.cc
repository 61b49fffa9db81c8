// Running veltrax-fleet in the background from the tests.
#include "fleet_runner.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// The engine of this run of the tests, put before every command line of
// veltrax-fleet.
struct engine_choice {
  engine_choice() {
    const char* engine = getenv("FLEET_TEST_ENGINE");
    name = engine != nullptr && engine[0] != '\0' ? engine : "fork";
    set_leading_args("veltrax-fleet", {"--engine=" + name});
  }
  std::string name;
};

const engine_choice& chosen_engine() {
  static const engine_choice choice;
  return choice;
}

// Made when the tests start.
const engine_choice& made_at_start = chosen_engine();

}  // namespace

const std::string& fleet_test_engine() {
  return chosen_engine().name;
}

bool start_background(const std::string& binary, const std::vector<std::string>& args,
                      const RunOptions& opts, const std::string& input, bool own_group,
                      Background* bg) {
  std::vector<std::string> argv = {binary};
  std::vector<std::string> all = with_leading_args(binary, args);
  argv.insert(argv.end(), all.begin(), all.end());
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
