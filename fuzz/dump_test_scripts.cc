// Seeds for the script fuzzer from the scanner's own tests: linked into a copy
// of the scanner tests with the driver wrapped, it saves every script that a
// test plays into the directory named by VELTRAX_SEED_DIR, one file a script,
// before the test goes on as usual.
#include <cstdio>
#include <cstdlib>
#include <string>

// The driver as the tests call it; the linker sends those calls here and keeps
// the driver itself under the __real_ name.
extern "C" void __real__Z11do_commandsP8_IO_FILEPci(FILE* in, char* buf, int size);

namespace {

int seeds_written = 0;

// Reads the whole script stream and puts it back at its start.
std::string read_script(FILE* in) {
  std::string bytes;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) bytes.append(chunk, n);
  rewind(in);
  return bytes;
}

void save_seed(const std::string& bytes) {
  const char* dir = getenv("VELTRAX_SEED_DIR");
  if (dir == nullptr || dir[0] == '\0') return;
  std::string path = std::string(dir) + "/scanner-test-" + std::to_string(++seeds_written);
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);
}

}  // namespace

extern "C" void __wrap__Z11do_commandsP8_IO_FILEPci(FILE* in, char* buf, int size) {
  if (in != nullptr) save_seed(read_script(in));
  __real__Z11do_commandsP8_IO_FILEPci(in, buf, size);
}
