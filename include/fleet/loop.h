// The fleet's event loop: keeps up to --jobs children running, reaps them,
// retries a board whose connection could not be made, shows the progress line
// and passes an interrupting signal on to every running child.
#pragma once

#include <cstdio>

// Plays every board that was not refused; the results go into boards, and
// each board's JSON line into json (when not null) as soon as it is known.
// result_dir is a private directory for the children's results; the run's
// wall time goes into *elapsed_ms. Returns when
// no child is left; interrupting_signal then says whether a signal cut the
// run short (boards not started are left "not run"). The watched signals
// (watched_signals: SIGCHLD, and SIGINT, SIGTERM and SIGHUP unless ignored at
// start) are left blocked. False when the signals cannot be waited for
// (no board was started then).
bool play_boards(const char* result_dir, FILE* json, long long* elapsed_ms);
