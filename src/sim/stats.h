// The count of open sessions, kept in the file of --stats so that a test can
// see how many sessions a client held open at once.
#pragma once

#include <string>

// How many sessions are open now, the most that were open at once, and how
// many were accepted, over every board.
struct session_counts {
  long open = 0;
  long peak = 0;
  long accepted = 0;
};

// The counts of this run.
extern session_counts counts;

// Writes the counts as they are (all zero at start); false with *err when the
// file of --stats cannot be written. Without --stats it does nothing.
bool start_stats(std::string* err);

// A session was accepted (opened is true) or has ended.
void count_session(bool opened, long long now_ms);

// Writes the counts if they changed since the last write and the file is due
// (or when force is set); never more than ten times a second otherwise.
void flush_stats(long long now_ms, bool force);

// Milliseconds until flush_stats has counts to write, 0 when it has now, or
// -1 when nothing waits to be written.
long long stats_wait_ms(long long now_ms);
