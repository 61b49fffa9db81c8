// Children of the tests.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "clock.h"

// Starts child processes with chosen pipes, directory and environment, collects their output and
// makes sure they are reaped. run_binary goes through start_binary, which builds the arguments and
// environment for spawn_child, and then finish_binary, which drains the pipes before waiting. A
// Child carries the process id and the parent's pipe ends between these steps, and a descriptor or
// id that is done with is set to -1. The table of leading arguments is the one state shared
// between runs.
extern char** environ;

namespace {

// Milliseconds from now to deadline (a monotonic_ms time), 0 once it has passed.
int ms_left(long long deadline) {
  long long left = deadline - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A pipe whose ends close on exec; the child gets its end through a dup2,
// which clears the flag on the copy only.
bool make_pipe(int fds[2]) {
  return pipe2(fds, O_CLOEXEC) == 0;
}

// Resetting to -1 makes a second close of the same variable do nothing, so the clean-up paths can
// close every end without tracking which were opened.
void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The pointers borrow the characters of texts, which must stay alive and unchanged while the
// result is used. The null at the end is how exec finds the end of the list.
std::vector<char*> c_texts(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool spawn_child(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, Child* child, std::string* err) {
  // The three pipes, by the child's descriptor; the child's end of standard
  // input is its read end, of the two others their write ends.
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const bool piped[3] = {opts.pipe_in, opts.pipe_out, opts.pipe_err};
  for (int i = 0; i < 3; i++) {
    if (piped[i] && !make_pipe(fds[i])) {
      *err = std::string("pipe: ") + strerror(errno);
      for (auto& p : fds) {
        close_fd(&p[0]);
        close_fd(&p[1]);
      }
      return false;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_in)
    posix_spawn_file_actions_adddup2(&fa, fds[0][0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.pipe_out) posix_spawn_file_actions_adddup2(&fa, fds[1][1], 1);
  if (opts.pipe_err) posix_spawn_file_actions_adddup2(&fa, fds[2][1], 2);
  // The child changes directory before the exec, so a relative file holding a slash is looked up
  // from cwd.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // A test may ignore SIGPIPE; the child must meet a closed peer as it would
  // when started from a shell, and the signals that interrupt a run must
  // reach it even when the tests were started with them ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (opts.own_group) {
    // Group 0 asks for a new group numbered by the child's own process id.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args = c_texts(argv);
  std::vector<char*> envp = opts.env != nullptr ? c_texts(*opts.env) : std::vector<char*>();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, file.c_str(), &fa, &attr, args.data(),
                        opts.env != nullptr ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never meet end of file.
  close_fd(&fds[0][0]);
  close_fd(&fds[1][1]);
  close_fd(&fds[2][1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    *err = "cannot start " + file + ": " + strerror(rc);
    close_fd(&fds[0][1]);
    close_fd(&fds[1][0]);
    close_fd(&fds[2][0]);
    return false;
  }
  // From here the caller owns the process and the descriptors; a stream that was not piped leaves
  // -1.
  child->pid = pid;
  child->in_fd = fds[0][1];
  child->out_fd = fds[1][0];
  child->err_fd = fds[2][0];
  return true;
}

bool read_child_output(Child* child, int timeout_ms, std::string* out, std::string* err) {
  long long deadline = monotonic_ms() + timeout_ms;
  // Both pipes are polled together, since a child blocked on a full error pipe would never finish
  // its output if that were read first.
  int* fds[2] = {&child->out_fd, &child->err_fd};
  std::string* into[2] = {out, err};
  bool in_time = true;
  while (child->out_fd >= 0 || child->err_fd >= 0) {
    int left = ms_left(deadline);
    if (left == 0) {
      in_time = false;
      break;
    }
    // A closed pipe stands as -1, which poll passes over.
    pollfd p[2] = {{child->out_fd, POLLIN, 0}, {child->err_fd, POLLIN, 0}};
    if (poll(p, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      // POLLHUP must count too: a pipe that is closed and empty may report nothing else, and the
      // read that then returns 0 is what closes it here.
      if (*fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t n = read(*fds[i], chunk, sizeof chunk);
      if (n > 0)
        into[i]->append(chunk, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        close_fd(fds[i]);
    }
  }
  // After a time-out the pipes may still be open; closing them here means the output cannot be
  // read further later.
  close_fd(&child->out_fd);
  close_fd(&child->err_fd);
  return in_time;
}

bool wait_child(pid_t pid, int timeout_ms, int* wstatus) {
  long long deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    pid_t r = waitpid(pid, wstatus, WNOHANG);
    // The child is reaped at this point, so its id must not be waited for or signalled again.
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    // Checked after waitpid, so a timeout of 0 still makes one try.
    if (ms_left(deadline) == 0) return false;
    usleep(2000);
  }
}

int finish_child(Child* child, int timeout_ms, std::string* out, std::string* err) {
  // Closing standard input first lets a child that reads to end of file finish.
  close_fd(&child->in_fd);
  if (!read_child_output(child, timeout_ms, out, err)) kill(child->pid, SIGKILL);
  // A child that closed its streams but goes on is killed too: every run of a
  // test ends.
  int wstatus = 0;
  if (!wait_child(child->pid, timeout_ms, &wstatus)) {
    kill(child->pid, SIGKILL);
    while (waitpid(child->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  child->pid = -1;
  // A run killed by SIGKILL, signal 9, returns 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return WEXITSTATUS(wstatus);
}

std::vector<std::string> clean_environment(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> texts;
  bool path_given = false;
  for (const auto& [name, value] : env) {
    texts.push_back(name + "=" + value);
    path_given = path_given || name == "PATH";
  }
  const char* path = getenv("PATH");
  // Without PATH the child could not find the commands it starts by name.
  if (path != nullptr && !path_given) texts.push_back(std::string("PATH=") + path);
  return texts;
}

namespace {

// The arguments put first for the binaries of each file name.
std::vector<std::pair<std::string, std::vector<std::string>>>& leading_args() {
  // A static inside the function is built on first use, so set_leading_args works even from
  // another file's static initialiser.
  static std::vector<std::pair<std::string, std::vector<std::string>>> table;
  return table;
}

}  // namespace

void set_leading_args(const std::string& name, const std::vector<std::string>& args) {
  // Entries add up: two calls for one name put both lists in front, in call order.
  leading_args().emplace_back(name, args);
}

std::vector<std::string> with_leading_args(const std::string& binary,
                                           const std::vector<std::string>& args) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  std::string name = binary.substr(binary.rfind('/') + 1);
  std::vector<std::string> all;
  for (const auto& [of, first] : leading_args()) {
    if (of == name) all.insert(all.end(), first.begin(), first.end());
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool start_binary(const std::string& binary, const std::vector<std::string>& args,
                  const RunOptions& opts, Child* child, std::string* err) {
  std::vector<std::string> argv = opts.prefix;
  // Under a prefix the binary's path must stand here, as the prefix command starts the program by
  // it; argv0 is then ignored. The prefix {"unshare", "--net"} gives unshare --net, the binary,
  // then its arguments.
  argv.push_back(opts.argv0.empty() || !opts.prefix.empty() ? binary : opts.argv0);
  std::vector<std::string> all = with_leading_args(binary, args);
  argv.insert(argv.end(), all.begin(), all.end());
  std::vector<std::string> env = clean_environment(opts.env);
  SpawnOptions spawn;
  spawn.cwd = opts.cwd;
  // Only borrowed: env lives until spawn_child has returned.
  spawn.env = &env;
  return spawn_child(opts.prefix.empty() ? binary : opts.prefix[0], argv, spawn, child, err);
}

RunResult finish_binary(Child* child, int timeout_ms) {
  RunResult result;
  result.status = finish_child(child, timeout_ms, &result.out, &result.err);
  return result;
}

RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const RunOptions& opts) {
  Child child;
  RunResult result;
  // On a failed start the status stays -1 and err holds the reason in place of the child's error
  // output.
  if (!start_binary(binary, args, opts, &child, &result.err)) return result;
  return finish_binary(&child, opts.timeout_ms);
}

bool can_unshare_net(std::string* why) {
  RunResult r = run_binary("unshare", {"--net", "true"}, {.timeout_ms = 10000});
  if (r.status == 0) return true;
  *why = r.err.empty() ? "unshare --net true ended with status " + std::to_string(r.status) : r.err;
  while (!why->empty() && why->back() == '\n') why->pop_back();
  return false;
}

std::string core_dump_limits(const std::string& limits) {
  static const char kName[] = "Max core file size";
  size_t at = limits.find(kName);
  if (at == std::string::npos) return "";
  // A line reading "Max core file size 0 unlimited bytes" gives "0 unlimited".
  std::istringstream fields(limits.substr(at + strlen(kName)));
  std::string soft, hard;
  fields >> soft >> hard;
  return soft + " " + hard;
}
