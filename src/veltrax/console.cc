// The traffic records of verbose mode, on the console and in the log.
#include "console.h"

#include <cstdio>

#include "globals.h"
#include "mask.h"

void print_traffic_record(const char* kind, int count, const char* text, bool to_console) {
  // Scripts carry the board's credentials: what is shown never holds them.
  // The count stays that of the bytes sent or received.
  static char masked[MASKED_BUFFER_SIZE];
  const char* shown = mask_secrets(text, masked, sizeof masked);
  if (to_console) printf("%s (%d):\n%s\n", kind, count, shown);
  BIO_printf(bio_out, "%s (%d):\n%s\n", kind, count, shown);
}
