// Starting the child that plays one board: veltrax -s BOARD -f SCRIPT -l
// LOGDIR/BOARD, in a process group of its own, its standard streams on
// /dev/null, the fleet's environment with the time-outs and the place of its
// per-run result.
#include "children.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "fleet.h"

extern char** environ;

namespace {

// The name each child is started by: its error lines begin with it.
constexpr char kToolName[] = "veltrax";

// What every child shares, made once by children_prepare.
int dev_null = -1;
posix_spawn_file_actions_t file_actions;
posix_spawnattr_t spawn_attributes;
bool prepared = false;
// The fleet's environment without the variables the fleet sets itself, then
// the time-outs; each child adds its result's place.
std::vector<std::string> shared_environment;

// Whether path is a regular file that this process may run.
bool is_runnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether an environment entry sets one of the variables the fleet decides
// for each child.
bool set_by_fleet(std::string_view entry) {
  for (std::string_view name :
       {"VELTRAX_RESULT=", "VELTRAX_CONNECT_TIMEOUT=", "VELTRAX_REPLY_TIMEOUT="}) {
    if (entry.substr(0, name.size()) == name) return true;
  }
  return false;
}

}  // namespace

std::string find_tool(const std::string& self, const char* search_path) {
  size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    std::string beside = self.substr(0, slash + 1) + kToolName;
    if (is_runnable(beside)) return beside;
  }
  std::string_view dirs = search_path == nullptr ? "" : search_path;
  while (search_path != nullptr) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry of PATH stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + kToolName;
    if (is_runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

bool children_prepare(std::string* err) {
  dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (dev_null < 0) {
    *err = std::string("/dev/null: ") + strerror(errno);
    return false;
  }
  // No child's output reaches the console: the board's story is in its log.
  posix_spawn_file_actions_init(&file_actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_adddup2(&file_actions, dev_null, fd);
  }
  // The fleet blocks the signals it waits for; a child starts with none
  // blocked and their default actions. Each child has a process group of its
  // own, so that a Ctrl-C on the terminal reaches only the fleet, which then
  // passes it on to each child once.
  posix_spawnattr_init(&spawn_attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&spawn_attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&spawn_attributes, &defaults);
  posix_spawnattr_setpgroup(&spawn_attributes, 0);
  posix_spawnattr_setflags(
      &spawn_attributes,
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  prepared = true;

  shared_environment.clear();
  for (char** e = environ; *e != nullptr; e++) {
    if (!set_by_fleet(*e)) shared_environment.emplace_back(*e);
  }
  shared_environment.push_back("VELTRAX_CONNECT_TIMEOUT=" + connect_timeout);
  shared_environment.push_back("VELTRAX_REPLY_TIMEOUT=" + reply_timeout);
  return true;
}

pid_t start_child(int index, const std::string& result_path, int* error) {
  const fleet_board& b = boards[static_cast<size_t>(index)];
  std::string log_path = log_dir + "/" + b.name;
  const char* argv[] = {kToolName,   "-s", b.name.c_str(),   "-f",
                        script_path, "-l", log_path.c_str(), nullptr};

  // The board's own variables follow the shared ones: the place of its
  // result now, its values when the script takes values.
  std::string result_entry = "VELTRAX_RESULT=" + result_path;
  std::vector<char*> envp;
  envp.reserve(shared_environment.size() + 2);
  for (std::string& e : shared_environment) envp.push_back(e.data());
  envp.push_back(result_entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn takes argv as char* const[]; it does not change the strings.
  int failed = posix_spawn(&pid, tool_path.c_str(), &file_actions, &spawn_attributes,
                           const_cast<char* const*>(argv), envp.data());
  if (failed != 0) {
    *error = failed;
    return -1;
  }
  return pid;
}

void children_release() {
  if (prepared) {
    posix_spawn_file_actions_destroy(&file_actions);
    posix_spawnattr_destroy(&spawn_attributes);
    prepared = false;
  }
  if (dev_null >= 0) close(dev_null);
  dev_null = -1;
  shared_environment.clear();
}
