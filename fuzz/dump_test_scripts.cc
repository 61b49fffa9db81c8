// Seeds for the script fuzzer from the scanner's own tests: the scanner tests
// built once more with a main of their own that watches the board fixture's
// plays, and saves every script a test plays into the directory named by
// VELTRAX_SEED_DIR, one file a script, before the test goes on as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_fixture.h"

namespace {

int seeds_written = 0;

// Keeps one played script as a seed file.
void save_seed(const std::string& script) {
  const char* dir = getenv("VELTRAX_SEED_DIR");
  if (dir == nullptr || dir[0] == '\0') return;
  std::string path = std::string(dir) + "/scanner-test-" + std::to_string(++seeds_written);
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  fwrite(script.data(), 1, script.size(), out);
  fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  script_observer = save_seed;
  return RUN_ALL_TESTS();
}
