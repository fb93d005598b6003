#pragma once
// The cases of the round-trip property tests: each case draws its random
// values from a generator seeded by its own number, so that one case can be
// run again alone: QV_ROUND_TRIP_SEED=N runs only case N. A failing case
// names its seed in its message.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pkg/package.h"

namespace qv::test {

inline std::vector<uint64_t> roundTripSeeds(uint64_t count) {
  const char* one = std::getenv("QV_ROUND_TRIP_SEED");
  if (one && *one) return {std::strtoull(one, nullptr, 10)};
  std::vector<uint64_t> seeds;
  for (uint64_t n = 1; n <= count; ++n) seeds.push_back(n);
  return seeds;
}

inline std::string replayHint(uint64_t seed) {
  return "case " + std::to_string(seed) + " (run it alone with QV_ROUND_TRIP_SEED=" + std::to_string(seed) + ")";
}

// Small helpers over the case's generator.
class CaseRandom {
 public:
  explicit CaseRandom(uint64_t seed) : engine_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t below(uint64_t n) { return n ? std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_) : 0; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  uint32_t u32() { return static_cast<uint32_t>(engine_()); }
  uint64_t u64() { return engine_(); }
  bool chance(unsigned percent) { return below(100) < percent; }
  // Bytes drawn from the given characters.
  std::string textOf(const std::string& characters, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += characters[below(characters.size())];
    return out;
  }
  std::string bytes(size_t length) {
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(engine_());
    return out;
  }
  // Every byte value from low to high.
  static std::string range(int low, int high) {
    std::string out;
    for (int c = low; c <= high; ++c) out += static_cast<char>(c);
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

// What lpk build accepts as a package name: 1 to 16 bytes, no blank or
// control character, none of "/<>=:", not beginning with ".".
inline std::string randomPackageName(CaseRandom& random) {
  static const std::string kAllowed = [] {
    std::string s;
    for (int c = 0x21; c <= 0xff; ++c)
      if (c != 0x7f && std::string("/<>=:").find(static_cast<char>(c)) == std::string::npos) s += static_cast<char>(c);
    return s;
  }();
  std::string name = random.textOf(kAllowed, random.between(1, kMaxNameLength));
  if (name[0] == '.') name[0] = 'p';
  return name;
}

}  // namespace qv::test
