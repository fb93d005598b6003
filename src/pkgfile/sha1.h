#pragma once
// SHA-1 (FIPS 180-1), the running digest of package files. Uses the
// processor's SHA extensions when present (checked once at run time),
// otherwise a portable implementation.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

class Sha1 {
 public:
  static constexpr size_t kDigestSize = 20;
  using Digest = std::array<uint8_t, kDigestSize>;

  Sha1() { reset(); }
  void reset();
  void update(const uint8_t* data, size_t n);
  // Pads, writes the digest and starts over.
  Digest finish();

  // Tests and benchmarks compare both implementations.
  static bool hardwareAvailable();
  static void forcePortable(bool portable);

 private:
  uint32_t state_[5];
  uint8_t block_[64];
  size_t blockFill_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace qv
