// The lookup of one board in a pin file of many: what every run of a fleet
// pays before its handshake completes, since each run reads the whole file
// (every line is checked, the board's and the others alike). Reported per
// file and per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pin_file.h"

namespace {

constexpr char kPin[] = "sha256//F0YayBEoAFis+B30OO6TZZZJGvpF8gf24baZhLOjuag=";

// A pin file of n boards as a fleet's simulator writes it, the board looked
// up on its last line, in a directory of its own (a pin file in a directory
// that others may write is refused); returns its path. Scattered, the boards
// are in no order, as in a file that recorded them as they were first met.
std::string write_pin_file(long n, bool scattered = false) {
  char dir[] = "/tmp/pin_file_bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  std::string path = std::string(dir) + "/known_boards";
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  for (long i = 0; i < n; i++) {
    long b = scattered ? i * 7919 % n : i;
    fprintf(f, "127.0.%ld.%ld:%ld %s\n", b / 256 % 256, b % 256, 20000 + b, kPin);
  }
  fclose(f);
  return path;
}

void BM_PinFileLookup(benchmark::State& state) {
  long n = state.range(0);
  std::string path = write_pin_file(n);
  std::string board = "127.0." + std::to_string((n - 1) / 256 % 256) + "." +
                      std::to_string((n - 1) % 256) + ":" + std::to_string(20000 + n - 1);
  for (auto _ : state) {
    pin_file_result r = pin_file_lookup(path, board, kPin);
    if (r.found != PIN_MATCHES) state.SkipWithError("the board's pin was not found");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * n);
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_PinFileLookup)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The fleet's index of the same file, made once per fleet before its first
// board: part of what a fleet pays whatever its size.
void BM_PinFileLoadIndex(benchmark::State& state) {
  long n = state.range(0);
  std::string path = write_pin_file(n, true);
  for (auto _ : state) {
    pin_file_load_index(path);
    if (!pin_file_indexed(path)) state.SkipWithError("the file was not indexed");
  }
  pin_file_drop_index();
  state.SetItemsProcessed(state.iterations() * n);
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_PinFileLoadIndex)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
