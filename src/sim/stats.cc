// The file of --stats: one line "open=N peak=N accepted=N", replaced whole (a
// new file renamed over the old one) so that a reader never sees half of it.
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "args.h"

namespace {

// How many sessions are open now, the most that were open at once, and how
// many were accepted.
struct session_counts {
  long open = 0;
  long peak = 0;
  long accepted = 0;
};

// The counts are written at most this often while they change; a peak is
// never lost in between, since it is kept, not sampled.
constexpr long long kStatsPeriodMs = 100;

// Held by whoever reads or changes the counts or the two below: the workers
// count their sessions, the main thread writes the file when it is due.
std::mutex counts_mutex;
session_counts counts;
bool changed = false;          // the counts differ from the file's
long long last_write_ms = -1;  // when the file was last written; -1: never

// Writes the counts to the file through a new one renamed over it; false with
// *err. The caller holds counts_mutex (or runs alone).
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

// Writes the counts when they are due; the caller holds counts_mutex.
void flush_locked(long long now_ms, bool force) {
  if (settings.stats_file.empty() || (!changed && !force)) return;
  if (!force && last_write_ms >= 0 && now_ms - last_write_ms < kStatsPeriodMs) return;
  std::string err;
  // A file that could be written at start and not now (a full disk, say) costs
  // the test its figures, not the boards their sessions.
  write_stats(&err);
  changed = false;
  last_write_ms = now_ms;
}

}  // namespace

bool start_stats(std::string* err) {
  if (settings.stats_file.empty()) return true;
  std::lock_guard<std::mutex> hold(counts_mutex);
  return write_stats(err);
}

void count_session(bool opened, long long now_ms) {
  std::lock_guard<std::mutex> hold(counts_mutex);
  if (opened) {
    counts.open++;
    counts.accepted++;
    if (counts.open > counts.peak) counts.peak = counts.open;
  } else {
    counts.open--;
  }
  changed = true;
  flush_locked(now_ms, false);
}

void flush_stats(long long now_ms, bool force) {
  std::lock_guard<std::mutex> hold(counts_mutex);
  flush_locked(now_ms, force);
}

long long stats_wait_ms(long long now_ms) {
  std::lock_guard<std::mutex> hold(counts_mutex);
  if (settings.stats_file.empty()) return -1;
  // The workers change the counts without waking the thread that writes them:
  // it looks again within the period.
  if (!changed) return kStatsPeriodMs;
  long long wait = last_write_ms + kStatsPeriodMs - now_ms;
  return wait > 0 ? wait : 0;
}
