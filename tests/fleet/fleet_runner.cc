// Running veltrax-fleet in the background from the tests.
#include "fleet_runner.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// The engine of this run of the tests, put before every command line of
// veltrax-fleet.
struct engine_choice {
  // An empty FLEET_TEST_ENGINE counts as unset, so both give --engine=fork.
  engine_choice() {
    const char* engine = getenv("FLEET_TEST_ENGINE");
    name = engine != nullptr && engine[0] != '\0' ? engine : "fork";
    set_leading_args("veltrax-fleet", {"--engine=" + name});
  }
  std::string name;
};

// The static is built on the first call, so a caller that runs during static initialization still
// gets a complete choice. made_at_start forces that call even if no test asks for the engine.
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
  // spawn keeps only a pointer to this vector, so it has to live until spawn_child returns.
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
  // Closing the write end lets a child that reads to the end of its input finish; with an empty
  // input it meets the end at once.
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
  // One last look, for a file that appeared during the final sleep; a timeout of 0 still checks
  // once.
  return file_exists(path);
}

namespace {

// The fields of /proc/PID/stat after the name: the state first; empty when
// pid is gone.
std::string stat_fields(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a) b) S 7"
  // gives "S 7".
  size_t after_name = stat.rfind(')');
  return after_name == std::string::npos ? "" : stat.substr(after_name + 2);
}

}  // namespace

pid_t parent_of(pid_t pid) {
  std::istringstream fields(stat_fields(pid));
  std::string state;
  long ppid = 0;
  // With no fields the extraction fails and ppid keeps its 0.
  fields >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

bool is_running(pid_t pid) {
  std::string fields = stat_fields(pid);
  // The emptiness test comes first because it guards fields[0]. Z is a zombie, X a dead process.
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

// The comparison is with the link's text, so path must be absolute and spelled as the kernel shows
// it.
bool has_open(pid_t pid, const std::string& path) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::error_code ec;
    // With ec, an entry that is no link, such as "..", or a descriptor closed meanwhile gives an
    // empty path instead of throwing.
    found = found || std::filesystem::read_symlink(fds + "/" + e->d_name, ec) == path;
  }
  closedir(dir);
  return found;
}

std::vector<pid_t> runs_writing(pid_t fleet, const std::string& log_path) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
    // Names that are not numbers, such as "meminfo", parse as 0.
    if (pid <= 0) continue;
    bool under_fleet = false;
    pid_t up = pid;
    // Climbs at most three parents: a direct child matches at depth 0, a run below two helpers at
    // depth 2. A process that has gone yields parent 0, which ends the climb.
    for (int depth = 0; depth < 3 && up > 0 && !under_fleet; depth++) {
      up = parent_of(up);
      under_fleet = up == fleet;
    }
    if (under_fleet && has_open(pid, log_path)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}
