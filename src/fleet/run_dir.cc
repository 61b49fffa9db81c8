// The run's directory: made once at the start, before any board is played,
// so that every log and record of the run lands in one place that no later
// run empties.
#include "run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fleet.h"

const char kRunsRoot[] = "./veltrax-runs";

namespace {

// The most directories of one second tried (-2, -3, ...) before giving up.
constexpr int kMostOfOneSecond = 1000;

// The link to the newest run, in kRunsRoot.
constexpr char kLatest[] = "latest";

std::string system_reason(int error) {
  return strerror(error);
}

// Makes path and its missing parents, mode 0700; false with the message.
bool make_dirs(const std::string& dir, std::string* err) {
  size_t from = 0;
  while (from <= dir.size()) {
    size_t slash = dir.find('/', from);
    if (slash == std::string::npos) slash = dir.size();
    std::string path = dir.substr(0, slash);
    from = slash + 1;
    if (path.empty() || mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *err = "cannot make the log directory '" + path + "': " + system_reason(errno);
    return false;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *err = "cannot make the log directory '" + dir + "': " + system_reason(ENOTDIR);
  return false;
}

// The name of a run that starts at t: its local date and time.
std::string start_name(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char name[32];
  strftime(name, sizeof name, "%Y%m%d-%H%M%S", &local);
  return name;
}

// Points kRunsRoot/latest at name: a new link beside it, renamed over it, so
// that a reader finds the old link or the new one, never none.
bool point_latest(const std::string& name, std::string* warning) {
  std::string latest = std::string(kRunsRoot) + "/" + kLatest;
  std::string temp = latest + "." + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(name.c_str(), temp.c_str()) == 0 && rename(temp.c_str(), latest.c_str()) == 0) {
    return true;
  }
  *warning = "cannot point '" + latest + "' at this run: " + system_reason(errno);
  unlink(temp.c_str());
  return false;
}

}  // namespace

bool check_logs_root(std::string* err) {
  std::string root = logs_named ? log_dir : kRunsRoot;
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (st.st_uid != geteuid()) {
    *err = "the log directory '" + root + "' belongs to another user: refused";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = "the log directory '" + root + "' can be written by group or others: refused";
    return false;
  }
  return true;
}

bool make_run_dir(std::string* err, std::string* warning) {
  return make_run_dir_at(time(nullptr), err, warning);
}

bool make_run_dir_at(time_t start, std::string* err, std::string* warning) {
  if (logs_named) return make_dirs(log_dir, err);
  if (!make_dirs(kRunsRoot, err)) return false;
  std::string name = start_name(start);
  for (int n = 1; n <= kMostOfOneSecond; n++) {
    std::string tried = n == 1 ? name : name + "-" + std::to_string(n);
    std::string path = std::string(kRunsRoot) + "/" + tried;
    if (mkdir(path.c_str(), 0700) == 0) {
      log_dir = path;
      point_latest(tried, warning);
      return true;
    }
    if (errno != EEXIST) {
      *err = "cannot make the log directory '" + path + "': " + system_reason(errno);
      return false;
    }
  }
  *err = "cannot make the log directory '" + std::string(kRunsRoot) + "/" + name +
         "': every name of this second is taken";
  return false;
}

std::string run_file_path(const char* name) {
  return log_dir + "/" + name;
}

FILE* open_private_file(const std::string& path, std::string* err) {
  // Not emptied by the open: only once it is known to be a regular file; a
  // named pipe is not waited on.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = system_reason(errno);
    return nullptr;
  }
  struct stat st;
  int reason = 0;
  if (fstat(fd, &st) != 0)
    reason = errno;
  else if (!S_ISREG(st.st_mode))
    reason = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
           fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    reason = errno;
  FILE* f = reason == 0 ? fdopen(fd, "w") : nullptr;
  if (f != nullptr) return f;
  if (reason == 0) reason = errno;
  close(fd);
  *err = reason == EINVAL ? "not a regular file" : system_reason(reason);
  return nullptr;
}

FILE* open_run_file(const char* name, std::string* err) {
  return open_private_file(run_file_path(name), err);
}
