// The transcript: one line per connection event, record and reply, in order.
#pragma once

#include <string>

// The bytes of a record as one field of a transcript line: between double
// quotes, with backslash, double quote, CR, LF, tab and NUL written \\ \" \r \n
// \t \0 and every other byte outside 0x20..0x7E written \xHH.
std::string escape_bytes(const std::string& bytes);

// Opens the transcript named by the settings (if any); false with *err on failure.
bool open_transcript(std::string* err);
// Writes one line "<connection> <event>[ <rest>]\n" and flushes it. With
// --boards the connection is written "<board>:<connection>", each board
// numbering its own connections from 1.
void transcript_line(long board, long conn, const char* event, const std::string& rest);
// Flushes and closes the transcript.
void close_transcript();
