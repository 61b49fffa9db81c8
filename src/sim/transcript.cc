// The transcript: one line per connection event, record and reply, in order.
#include "transcript.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "args.h"

namespace {
// The open transcript; null without --transcript.
FILE* transcript = nullptr;
}  // namespace

std::string escape_bytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out.push_back(static_cast<char>(c));
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  out += "\"";
  return out;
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

void transcript_line(long board, long conn, const char* event, const std::string& rest) {
  if (transcript == nullptr) return;
  // The workers write lines of their own boards at once: a line goes whole.
  flockfile(transcript);
  if (settings.boards > 0) fprintf(transcript, "%ld:", board);
  fprintf(transcript, "%ld %s", conn, event);
  if (!rest.empty()) {
    fputc(' ', transcript);
    fwrite(rest.data(), 1, rest.size(), transcript);
  }
  fputc('\n', transcript);
  // A test reads the transcript while the simulator runs; every line is
  // there as soon as the event has happened.
  fflush(transcript);
  funlockfile(transcript);
}

void close_transcript() {
  if (transcript == nullptr) return;
  fclose(transcript);
  transcript = nullptr;
}
