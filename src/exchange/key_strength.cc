// The floors of a board's key size.
#include "key_strength.h"

namespace {

// The floors of one kind of key.
struct key_floor {
  int type;
  const char* kind;
  int refused_below;
  int warned_below;  // 0: no warning
};

const key_floor kFloors[] = {
    {EVP_PKEY_RSA, "RSA", 1024, 2048},
    {EVP_PKEY_RSA_PSS, "RSA", 1024, 2048},
    {EVP_PKEY_DSA, "DSA", 1024, 0},
    {EVP_PKEY_EC, "EC", 224, 0},
};

}  // namespace

key_size judge_key_size(EVP_PKEY* key) {
  key_size size;
  if (key == nullptr) return size;
  int type = EVP_PKEY_get_base_id(key);
  for (const key_floor& f : kFloors) {
    if (f.type != type) continue;
    size.kind = f.kind;
    size.bits = EVP_PKEY_get_bits(key);
    if (size.bits < f.refused_below) {
      size.verdict = KEY_TOO_WEAK;
      size.floor = f.refused_below;
    } else if (size.bits < f.warned_below) {
      size.verdict = KEY_WEAK;
      size.floor = f.warned_below;
    }
    break;
  }
  return size;
}
