// Runs the real binaries from the tests, in a temporary directory of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A directory made for one test and removed, with all it holds, at its end.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  const std::string& path() const { return path_; }
  // The path of a file in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                                       // empty: the test's own
  std::string argv0;                                     // empty: the binary's path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of a clean environment
  std::vector<std::string> prefix;  // a command to run the binary under, e.g. {"unshare", "--net"}
  int timeout_seconds = 30;         // the child is killed after this
};

// Runs binary with args and waits for it. The child gets an environment of
// PATH and opts.env only, so the tester's own settings never leak in, and no
// HOME, so that nothing is written to the tester's own files.
RunResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                     const RunOptions& opts = {});

// The bytes of a file; empty when it does not exist.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
