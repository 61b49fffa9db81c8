// The files of a test.
#include "files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

// Gives a test a private directory and small helpers to write, read and inspect files in it. The
// constructor makes the directory and the destructor removes it; the helpers keep no state and
// take full paths.
ScopedTempDir::ScopedTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltrax-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  // A test may leave read-only files or directories behind; remove_all copes,
  // and an error here must not end the test binary.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // "a\n\nb" gives "a", "" and "b"; a closing line feed adds no empty line.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int mode_of(const std::string& path) {
  struct stat st;
  // Follows links, unlike file_exists; the mask also keeps the setuid, setgid and sticky bits.
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
