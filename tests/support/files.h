// The files of a test: a temporary directory of its own, and the bytes and
// modes of the files the tool and the simulator leave in it.
#pragma once

#include <string>
#include <vector>

// A directory made for one test and removed, with all it holds, at its end.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of a file in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of a file; empty when it does not exist or cannot be read.
std::string read_file(const std::string& path);
// The lines of a text, without their line feeds; a last line without one
// counts too.
std::vector<std::string> lines_of(const std::string& text);
// Makes path hold exactly bytes.
void write_file(const std::string& path, const std::string& bytes);
// Whether anything, a dangling link included, stands at path.
bool file_exists(const std::string& path);
// The permission bits of path (e.g. 0600), or -1 when it does not exist.
int mode_of(const std::string& path);
