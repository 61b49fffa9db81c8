// How strong a board's key is, by its size: a key that can be broken proves
// nothing, however well it is pinned.
#pragma once

#include <openssl/evp.h>

enum key_verdict {
  KEY_STRONG = 0,   // big enough
  KEY_WEAK = 1,     // accepted, with a warning: an RSA key under 2048 bits
  KEY_TOO_WEAK = 2  // refused: an RSA or DSA key under 1024 bits, an EC key under 224
};

struct key_size {
  key_verdict verdict = KEY_STRONG;
  // "RSA", "DSA" or "EC"; null for a key of another kind, which is not judged.
  const char* kind = nullptr;
  int bits = 0;
  // KEY_TOO_WEAK: the fewest bits accepted; KEY_WEAK: the fewest that draw no warning.
  int floor = 0;
};

// Judges key by its kind and size.
key_size judge_key_size(EVP_PKEY* key);
