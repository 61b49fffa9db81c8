// The fleet's signals: which of them it watches, and how each child starts
// with them. A signal that the fleet was started with ignored (under nohup, or
// `trap '' INT` in a script) stays ignored, in the fleet and in every child.
#pragma once

#include <signal.h>

// The signals that interrupt a run: SIGINT, SIGTERM and SIGHUP.
constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Notes which signals were ignored when the process started, in
// signals_ignored_at_start; called first thing in main, before the fleet
// changes any. SIGCHLD is set back to its default action if it was ignored:
// the fleet must reap its children itself.
void note_start_signals();

// The signals the event loop blocks and reads: SIGCHLD, and each
// interrupting signal that was not ignored at start.
void watched_signals(sigset_t* set);

// In a child, between fork and the board's play: SIGINT, SIGTERM, SIGHUP and
// SIGPIPE ignored when the fleet was started with them ignored, else at
// their default actions; SIGCHLD at its default action; no signal blocked.
// Makes only calls that are safe after fork.
void start_child_signals();
