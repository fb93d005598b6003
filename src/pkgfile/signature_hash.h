#pragma once
// The signature scheme's 256-bit hash: the structure of SHA-256 (FIPS 180-4)
// with the scheme's own eight initial values and sixty-four round constants.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

struct HashConstants {
  std::array<uint32_t, 8> initial;
  std::array<uint32_t, 64> rounds;
};

// The signature scheme's constants (derivation rule beside the definition).
const HashConstants& signatureHashConstants();
// The standard SHA-256 constants, to prove the structure against test vectors.
const HashConstants& standardSha256Constants();

class SignatureHash {
 public:
  using Digest = std::array<uint8_t, 32>;
  explicit SignatureHash(const HashConstants& constants = signatureHashConstants());
  void update(const uint8_t* data, size_t n);
  Digest finish();
  static Digest of(const uint8_t* data, size_t n,
                   const HashConstants& constants = signatureHashConstants());

 private:
  const HashConstants& constants_;
  uint32_t state_[8];
  uint8_t block_[64];
  size_t blockFill_ = 0;
  uint64_t totalBytes_ = 0;
};

}  // namespace qv
