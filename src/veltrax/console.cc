// The traffic records of verbose mode, on the console and in the log.
#include "console.h"

#include <cstdio>

#include "globals.h"

void print_traffic_record(const char* kind, int count, const char* text, bool to_console) {
  if (to_console) printf("%s (%d):\n%s\n", kind, count, text);
  BIO_printf(bio_out, "%s (%d):\n%s\n", kind, count, text);
}
