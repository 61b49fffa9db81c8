// The log channel of the in-process tests: a memory BIO, read back whole.
#pragma once

#include <openssl/bio.h>

#include <string>

// Every byte written to the memory BIO b so far.
inline std::string mem_bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}
