// Starting the child that plays one board: veltrax -s BOARD -f SCRIPT -l
// LOGDIR/BOARD, in a process group of its own, its standard streams on
// /dev/null, the fleet's environment with the time-outs and the place of its
// per-run result.
#include "children.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "board_values.h"
#include "fleet.h"
#include "signals.h"

extern char** environ;

namespace {

// The name each child is started by: its error lines begin with it.
constexpr char kToolName[] = "veltrax";

// The status a child ends with when veltrax cannot be run in it; the tool
// itself never ends with it.
constexpr int kCannotRun = 127;

// What every child shares, made once by children_prepare.
int dev_null = -1;
// The fleet's environment without the variables the fleet sets itself, then
// the time-outs; each child adds its result's place.
std::vector<std::string> shared_environment;

// Whether path is a regular file that this process may run.
bool is_runnable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether an environment entry sets one of the variables the fleet decides
// for each child: the values too, when the fleet hands them out.
bool set_by_fleet(std::string_view entry) {
  for (std::string_view name : {"VELTRAX_RESULT=", "VELTRAX_CONNECT_TIMEOUT=",
                                "VELTRAX_REPLY_TIMEOUT=", "VELTRAX_FLEET_LOG=",
                                "VELTRAX_KEYSCAN="}) {
    if (entry.starts_with(name)) return true;
  }
  if (!fleet_hands_out_values()) return false;
  return entry.starts_with("VELTRAX_VALUES=") || entry.starts_with(VALUES_ENV_PREFIX);
}

// Overwrites the bytes of the environment entries that held values.
void wipe_entries(std::vector<std::string>* entries) {
  for (std::string& e : *entries) explicit_bzero(e.data(), e.size());
  entries->clear();
}

}  // namespace

void become_child() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(dev_null, fd);
  setpgid(0, 0);
  start_child_signals();
  // The child keeps no descriptor of the fleet's but its streams.
  if (dev_null > STDERR_FILENO) close(dev_null);
}

int child_console() {
  return dev_null;
}

void become_tool(const char* const* argv, char* const* envp) {
  become_child();
  // execve takes argv as char* const[]; it does not change the strings.
  execve(tool_path.c_str(), const_cast<char* const*>(argv), envp);
  _exit(kCannotRun);
}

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
  shared_environment.clear();
  for (char** e = environ; *e != nullptr; e++) {
    if (!set_by_fleet(*e)) shared_environment.emplace_back(*e);
  }
  shared_environment.push_back("VELTRAX_CONNECT_TIMEOUT=" + connect_timeout);
  shared_environment.push_back("VELTRAX_REPLY_TIMEOUT=" + reply_timeout);
  // Each child's log is opened as a log named after the board is: a symbolic
  // link or a named pipe planted in the run's directory is refused.
  shared_environment.push_back("VELTRAX_FLEET_LOG=1");
  // The values the fleet read come through the child's environment only.
  if (fleet_hands_out_values()) shared_environment.push_back("VELTRAX_VALUES=env");
  // A keyscan's children probe instead of playing.
  if (keyscan_mode) {
    shared_environment.push_back(keyscan_record ? "VELTRAX_KEYSCAN=record" : "VELTRAX_KEYSCAN=1");
  }
  return true;
}

std::string board_log_path(int index) {
  return log_dir + "/" + boards[static_cast<size_t>(index)].name;
}

std::vector<std::string> board_command_line(int index) {
  const fleet_board& b = boards[static_cast<size_t>(index)];
  // A keyscan's probe reads no script; its log is a board's log all the same.
  if (keyscan_mode) return {kToolName, "-s", b.name, "-l", board_log_path(index)};
  return {kToolName, "-s", b.name, "-f", script_path, "-l", board_log_path(index)};
}

void board_environment(const std::string& result_path, const values_table* values,
                       std::vector<std::string>* entries) {
  // The board's own variables follow the shared ones: the place of its
  // result now, its values when the script takes values. Each entry is made
  // in place, in room reserved for it, so that no copy of a value is left
  // behind unwiped.
  entries->clear();
  entries->reserve(1 + (values != nullptr ? values->values.size() : 0));
  entries->push_back("VELTRAX_RESULT=" + result_path);
  if (values == nullptr) return;
  for (const auto& [name, value] : values->values) {
    std::string& e = entries->emplace_back();
    e.reserve(VALUES_ENV_PREFIX.size() + name.size() + 1 + value.size());
    e.append(VALUES_ENV_PREFIX).append(name).append("=").append(value);
  }
}

std::vector<std::string>& shared_child_environment() {
  return shared_environment;
}

void wipe_board_environment(std::vector<std::string>* entries) {
  wipe_entries(entries);
}

pid_t start_child(int index, const std::string& result_path, const values_table* values,
                  int* error) {
  std::vector<std::string> args = board_command_line(index);
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  std::vector<std::string> value_entries;
  board_environment(result_path, values, &value_entries);
  std::vector<char*> envp;
  envp.reserve(shared_environment.size() + value_entries.size() + 1);
  for (std::string& e : shared_environment) envp.push_back(e.data());
  for (std::string& e : value_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork, not a spawn that waits for the exec: the exec of each child then
  // runs on a CPU of its own instead of holding up the loop, which is what
  // lets the fleet start children as fast as they end. Between fork and exec
  // the child makes only calls that are safe there: everything it needs was
  // made above.
  pid_t pid = fork();
  if (pid < 0) *error = errno;
  if (pid == 0) become_tool(argv.data(), envp.data());
  // The child has its copy; the fleet's is wiped.
  wipe_entries(&value_entries);
  return pid < 0 ? -1 : pid;
}

void children_release() {
  if (dev_null >= 0) close(dev_null);
  dev_null = -1;
  shared_environment.clear();
}
