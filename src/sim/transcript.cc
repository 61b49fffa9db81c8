// The transcript: one line per connection event, record and reply, in order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim.h"

namespace {
FILE* transcript = nullptr;
}

bool open_transcript(std::string* err) {
  if (settings.transcript_file.empty()) return true;
  transcript = fopen(settings.transcript_file.c_str(), "w");
  if (transcript == nullptr) {
    *err = "cannot write the transcript '" + settings.transcript_file + "': " + strerror(errno);
    return false;
  }
  return true;
}

void transcript_line(long conn, const char* event, const std::string& rest) {
  if (transcript == nullptr) return;
  fprintf(transcript, "%ld %s", conn, event);
  if (!rest.empty()) {
    fputc(' ', transcript);
    fwrite(rest.data(), 1, rest.size(), transcript);
  }
  fputc('\n', transcript);
  // A test reads the transcript while the simulator runs; every line is
  // there as soon as the event has happened.
  fflush(transcript);
}

void close_transcript() {
  if (transcript == nullptr) return;
  fclose(transcript);
  transcript = nullptr;
}
