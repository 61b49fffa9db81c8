// The count of open sessions, kept in the file of --stats so that a test can
// see how many sessions a client held open at once.
#pragma once

#include <string>

// The counts, over every board: the sessions open now, the most that were open
// at once, and the connections accepted. Any thread may call these.

// Writes the counts as they are (all zero at start); false with *err when the
// file of --stats cannot be written. Without --stats it does nothing.
bool start_stats(std::string* err);

// A session was accepted (opened is true) or has ended.
void count_session(bool opened, long long now_ms);

// Writes the counts if they changed since the last write and the file is due
// (or when force is set); never more than ten times a second otherwise.
void flush_stats(long long now_ms, bool force);

// Milliseconds until flush_stats is to be called again: when the counts
// changed, until they are due (0: now); otherwise within the period in which
// they may change; -1 without --stats.
long long stats_wait_ms(long long now_ms);
