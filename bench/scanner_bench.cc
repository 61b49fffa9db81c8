// Throughput of the script scanner: whole scripts played through the real
// driver, the scanner's states and the exchange states against a board in
// this process that answers every command with status 0 at once. Two kinds of
// script are made here: one mostly long comments and whitespace, one mostly
// commands. Each run also reports how far the process's peak memory rose
// while the script was played, which stays flat whatever the script's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_io.h"
#include "driver.h"
#include "globals.h"
#include "script_stream.h"
#include "states.h"

namespace {

constexpr char kGoodReply[] = "<RESPONSE STATUS=\"0x0000\" MESSAGE=\"No error\"/>\n";

int instant_write(SSL*, const void*, int len) {
  return len;
}

int instant_read(SSL*, void* data, int) {
  memcpy(data, kGoodReply, sizeof kGoodReply - 1);
  return static_cast<int>(sizeof kGoodReply - 1);
}

// A long comment of prose and indentation, with the odd '-' and '>' that do
// not close it, then blank lines.
std::string comment_block() {
  std::string s = "<!--\n";
  static const char* const kLines[] = {
      "    Power-cycle the lab servers after the firmware update - one at a time.\n",
      "    The board answers each command with a STATUS field; > 0 means trouble.\n",
      "\tKeep the administrator login first: nothing else is accepted before it.\n",
      "    Settings below were checked against the board's manual, section 4-2.\n",
  };
  while (s.size() < 4000) {
    for (const char* line : kLines) s += line;
  }
  s += "-->\n\n    \t\n\r\n";
  for (int i = 0; i < 8; i++) s += "                                \n";
  return s;
}

// Commands as operators write them: attributes in either quotes, some over
// several lines, and a short comment now and then.
std::string command_block() {
  return "<LOGIN USER_LOGIN=\"admin\" PASSWORD=\"changeme\"/>\n"
         "<SET_POWER STATE=\"off\" WAIT='30' REASON=\"firmware update on rack 7\"/>\n"
         "<GET_BOARD_INFO\n    DETAIL=\"full\"\n    FORMAT='text'/>\n"
         "<!-- next: the network settings -->\n"
         "<MOD_NETWORK_SETTINGS DHCP_ENABLE=\"N\" IP_ADDRESS=\"10.0.7.21\" "
         "SUBNET_MASK=\"255.255.255.0\" GATEWAY_IP_ADDRESS=\"10.0.7.1\"/>\n"
         "<SET_USER NAME='operator' PRIVILEGE=\"user\" DESCRIPTION=\"night shift\"/>\n";
}

// A script of about size bytes made of repeated blocks, each block followed
// by every_n-th time by one short command, and the terminator command at its
// end.
std::string make_script(const std::string& block, size_t size, int command_every) {
  std::string s;
  s.reserve(size + block.size() + 64);
  for (int i = 0; s.size() < size; i++) {
    s += block;
    if (command_every > 0 && i % command_every == 0) s += "<GET_POWER_STATE/>\n";
  }
  s += "<END_QUARN/>\n";
  return s;
}

// The process's peak resident memory in KiB (VmHWM), and its reset to the
// current size, so that each run measures its own peak.
long peak_rss_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

void reset_peak_rss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  fputs("5", f);
  fclose(f);
}

// Plays one script from the stream; false when the run did not end cleanly.
bool play(FILE* in) {
  reset_run_state();
  snprintf(app_name, sizeof app_name, "veltrax");
  bio_out = BIO_new(BIO_s_mem());
  do_commands(in, buffer, BUFFER_SIZE);
  bool clean = errors_reported == 0;
  BIO_free(bio_out);
  bio_out = nullptr;
  return clean;
}

void run_script(benchmark::State& state, const std::string& script) {
  board_write = instant_write;
  board_read = instant_read;
  long rss_before = 0;
  long rss_growth = 0;
  int commands = 0;
  for (auto _ : state) {
    FILE* in = fmemopen(const_cast<char*>(script.data()), script.size(), "rb");
    reset_peak_rss();
    rss_before = peak_rss_kib();
    bool clean = play(in);
    long growth = peak_rss_kib() - rss_before;
    if (growth > rss_growth) rss_growth = growth;
    commands = num_commands;
    fclose(in);
    if (!clean) {
      state.SkipWithError("the script did not end cleanly");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
  state.counters["commands"] = commands;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(rss_growth);
}

// The scanner's states alone, with the exchange cut to the least it must do:
// the command is taken and the buffer emptied, as a good reply leaves it.
bool scan_only(FILE* in) {
  reset_run_state();
  snprintf(app_name, sizeof app_name, "veltrax");
  bio_out = BIO_new(BIO_s_mem());
  int state = START_STATE;
  while (state >= 0) {
    if (state == SEND_STATE) {
      if (strstr(buffer, "END_QUARN") != nullptr) flags |= FLAG_TERMINATOR_SENT;
      memset(buffer, 0, strlen(buffer));
      state = (flags & FLAG_TERMINATOR_SENT) ? END_STATE : START_STATE;
      continue;
    }
    state = fptr[state](in, buffer, BUFFER_SIZE);
  }
  bool clean = state == RUN_ENDED && errors_reported == 0;
  BIO_free(bio_out);
  bio_out = nullptr;
  return clean;
}

void BM_Comments(benchmark::State& state) {
  static std::string block = comment_block();
  std::string script = make_script(block, static_cast<size_t>(state.range(0)), 8);
  run_script(state, script);
}

void BM_Commands(benchmark::State& state) {
  static std::string block = command_block();
  std::string script = make_script(block, static_cast<size_t>(state.range(0)), 0);
  run_script(state, script);
}

void BM_CommandsScannerOnly(benchmark::State& state) {
  static std::string block = command_block();
  std::string script = make_script(block, static_cast<size_t>(state.range(0)), 0);
  for (auto _ : state) {
    FILE* in = fmemopen(const_cast<char*>(script.data()), script.size(), "rb");
    bool clean = scan_only(in);
    fclose(in);
    if (!clean) {
      state.SkipWithError("the script did not end cleanly");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
}

// The same comment script read from a file: the peak memory does not follow
// the file's size. state.range(1) is the stream's buffer size (0 keeps the C
// library's own); with state.range(2) set the script is read as the tool
// reads it, through its own stream and read seam (script_stream.h).
void BM_CommentsFromFile(benchmark::State& state) {
  static std::string block = comment_block();
  std::string script = make_script(block, static_cast<size_t>(state.range(0)), 8);
  char path[] = "/tmp/veltrax-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    state.SkipWithError("cannot write the script file");
    return;
  }
  close(fd);
  size_t size = script.size();
  std::string().swap(script);
  board_write = instant_write;
  board_read = instant_read;
  long rss_growth = 0;
  for (auto _ : state) {
    // The tool's own stream (state.range(2) set), or the C library's.
    FILE* in = nullptr;
    if (state.range(2) > 0) {
      in =
          open_script_stream(open(path, O_RDONLY | O_CLOEXEC), static_cast<size_t>(state.range(1)));
    } else {
      in = fopen(path, "rb");
      if (state.range(1) > 0) setvbuf(in, nullptr, _IOFBF, static_cast<size_t>(state.range(1)));
    }
    reset_peak_rss();
    long before = peak_rss_kib();
    bool clean = play(in);
    long growth = peak_rss_kib() - before;
    if (growth > rss_growth) rss_growth = growth;
    fclose(in);
    if (!clean) {
      state.SkipWithError("the script did not end cleanly");
      break;
    }
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(rss_growth);
}

}  // namespace

BENCHMARK(BM_Comments)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commands)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsScannerOnly)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommentsFromFile)
    ->Args({1 << 20, 0, 0})
    ->Args({64 << 20, 0, 0})
    ->Args({64 << 20, 64 << 10, 0})
    ->Args({64 << 20, 64 << 10, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
