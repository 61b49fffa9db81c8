// The signals that end a run cleanly: SIGINT, SIGTERM and SIGHUP.
#pragma once

// Installs the handler of the three signals, once the log is open. The
// handler records the first signal in interrupt_signal, makes the board's
// socket and the script's descriptor non-blocking and wakes any wait for the
// board, so that the blocking call under way is abandoned; interrupted calls
// are not restarted. A second signal ends the process at once, by that
// signal. A signal that the tool was started with ignored (under nohup, say)
// stays ignored.
void catch_interrupts();

// Ends the process by sig, its default action restored, after the console's
// streams are flushed; the shell that started the tool sees the signal.
[[noreturn]] void end_by_signal(int sig);
