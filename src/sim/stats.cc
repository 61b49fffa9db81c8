// The file of --stats: one line "open=N peak=N accepted=N", replaced whole (a
// new file renamed over the old one) so that a reader never sees half of it.
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "args.h"

session_counts counts;

namespace {

// The counts are written at most this often while they change; a peak is
// never lost in between, since it is kept, not sampled.
constexpr long long kStatsPeriodMs = 100;

bool changed = false;          // the counts differ from the file's
long long last_write_ms = -1;  // when the file was last written; -1: never

// Writes the counts to the file through a new one renamed over it; false with
// *err.
bool write_stats(std::string* err) {
  const std::string fresh = settings.stats_file + ".new";
  FILE* f = fopen(fresh.c_str(), "w");
  bool ok = f != nullptr && fprintf(f, "open=%ld peak=%ld accepted=%ld\n", counts.open, counts.peak,
                                    counts.accepted) > 0;
  if (f != nullptr && fclose(f) != 0) ok = false;
  if (ok) ok = rename(fresh.c_str(), settings.stats_file.c_str()) == 0;
  if (!ok) {
    *err = "cannot write the stats file '" + settings.stats_file + "': " + strerror(errno);
    remove(fresh.c_str());
  }
  return ok;
}

}  // namespace

bool start_stats(std::string* err) {
  if (settings.stats_file.empty()) return true;
  return write_stats(err);
}

void count_session(bool opened, long long now_ms) {
  if (opened) {
    counts.open++;
    counts.accepted++;
    if (counts.open > counts.peak) counts.peak = counts.open;
  } else {
    counts.open--;
  }
  changed = true;
  flush_stats(now_ms, false);
}

void flush_stats(long long now_ms, bool force) {
  if (settings.stats_file.empty() || (!changed && !force)) return;
  if (!force && last_write_ms >= 0 && now_ms - last_write_ms < kStatsPeriodMs) return;
  std::string err;
  // A file that could be written at start and not now (a full disk, say) costs
  // the test its figures, not the boards their sessions.
  write_stats(&err);
  changed = false;
  last_write_ms = now_ms;
}

long long stats_wait_ms(long long now_ms) {
  if (settings.stats_file.empty() || !changed) return -1;
  long long wait = last_write_ms + kStatsPeriodMs - now_ms;
  return wait > 0 ? wait : 0;
}
