// The stream the scanner reads the script from, and the one call through
// which the script's bytes come.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Reads at most n bytes of the script from descriptor fd into buf, as the
// system's read does: the count, 0 at the end, or -1 with errno. Defaults to
// read; tests put a read that fails behind it.
using script_read_fn = ssize_t (*)(int fd, void* buf, size_t n);
extern script_read_fn script_read;

// Opens the stream that the scanner reads over the script's descriptor fd,
// which the stream owns from then on (fclose closes it). The stream takes the
// script's bytes through script_read, buffer_size bytes at a time, into
// stream_buffer (the caller's own, of buffer_size bytes; null: one of the C
// library's). A read that fails sets the stream's error flag, and the scanner
// ends the script there (error 18); a read that a signal interrupted is given
// up only when the signal interrupts the run (interrupt_signal). Null when no
// stream can be made; fd is closed then.
FILE* open_script_stream(int fd, size_t buffer_size, char* stream_buffer = nullptr);

// Reads at most n bytes of the script that stream in holds into buf: the
// count, 0 at its end, or -1 for a read that failed. A stream that
// open_script_stream made is read with one read through script_read, as the
// system's read is, so that a pipe or a terminal hands over what it holds at
// once; any other stream (a script in memory) with fread.
ssize_t read_script_bytes(FILE* in, void* buf, size_t n);
