// The monotonic clock in milliseconds.
#include "clock.h"

#include <chrono>

long long monotonic_ms() {
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
}
