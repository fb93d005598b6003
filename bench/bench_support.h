#pragma once
// Small pieces every benchmark program uses.
#include <time.h>

#include <array>
#include <cstdint>
#include <string>

namespace bench {

// Seconds on the monotonic clock.
inline double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Lowercase hex of a digest, to compare with what an anchor tool prints.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace bench
