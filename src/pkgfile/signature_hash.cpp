#include "pkgfile/signature_hash.h"

#include <cstring>

#include "base/byte_order.h"

namespace qv {

namespace {

// The signature scheme's constants. Rule: take the 72 consecutive primes
// starting at 1009, the first prime above 1000 (1009, 1013, ..., 1511).
// initial[i] is the first 32 bits of the fractional part of the square root
// of the i-th of them (i = 0..7), that is floor(sqrt(prime * 2^64)) mod 2^32;
// rounds[j] is the first 32 bits of the fractional part of the cube root of
// the (8 + j)-th (j = 0..63), that is floor(cbrt(prime * 2^96)) mod 2^32.
// Applied to the first 8 and the first 64 primes instead, the same rule gives
// the standard SHA-256 constants, which is why it was chosen.
constexpr HashConstants kSignatureConstants = {
    {0xc3c7558e, 0xd3e1961f, 0xebf9bc14, 0xf3fdbf27, 0x1bf3caac, 0x23ebd6a8, 0x3bc82883,
     0x6365a0f4},
    {0x2acce94f, 0x330785f5, 0x34ab416d, 0x39934d5d, 0x482f7803, 0x4b690017, 0x4d050276,
     0x503b85d5, 0x55098d4b, 0x59d320e2, 0x602e5f95, 0x64edb71f, 0x69a8bc6c, 0x7adcc952,
     0x7c6a5cd5, 0x842760b8, 0x8a500780, 0x91f8c724, 0x968beb53, 0x9b1b1ee1, 0xa1295139,
     0xaa31c1c1, 0xad312dfe, 0xb1ad2ad1, 0xb6256803, 0xb7a1fdd7, 0xbc1547a4, 0xc4f0da04,
     0xcc476ce9, 0xd963f1af, 0xdad6f06d, 0xddbbc54a, 0xe21022e4, 0xe380d3ba, 0xe7d09ea6,
     0xeaae9774, 0xec1d0374, 0xeef8bbe2, 0xf782fa1e, 0xf8ee0f67, 0xfd2d1d96, 0x150001f6,
     0x1929b499, 0x1d504a19, 0x22d44374, 0x2f2962aa, 0x35f7a745, 0x3f71089f, 0x42231365,
     0x437b9d03, 0x462bb9a8, 0x4a317f07, 0x4f8a14c0, 0x52347b81, 0x53893680, 0x57858831,
     0x5f75cf0c, 0x660af244, 0x675b101a, 0x69fa63f9, 0x6b499a59, 0x6de720d9, 0x71d12d87,
     0x799d4896}};

// FIPS 180-4, section 5.3.3 and 4.2.2.
constexpr HashConstants kStandardConstants = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
     0x5be0cd19},
    {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
     0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
     0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
     0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
     0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
     0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
     0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
     0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
     0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
     0xc67178f2}};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const uint8_t block[64], const std::array<uint32_t, 64>& k) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = loadBe32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (size_t t = 0; t < 64; ++t) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

const HashConstants& signatureHashConstants() { return kSignatureConstants; }
const HashConstants& standardSha256Constants() { return kStandardConstants; }

SignatureHash::SignatureHash(const HashConstants& constants) : constants_(constants) {
  for (int i = 0; i < 8; ++i) state_[i] = constants_.initial[static_cast<size_t>(i)];
}

void SignatureHash::update(const uint8_t* data, size_t n) {
  totalBytes_ += n;
  if (blockFill_ > 0) {
    size_t take = n < 64 - blockFill_ ? n : 64 - blockFill_;
    std::memcpy(block_ + blockFill_, data, take);
    blockFill_ += take;
    data += take;
    n -= take;
    if (blockFill_ < 64) return;
    compress(state_, block_, constants_.rounds);
    blockFill_ = 0;
  }
  for (; n >= 64; data += 64, n -= 64) compress(state_, data, constants_.rounds);
  if (n > 0) {
    std::memcpy(block_, data, n);
    blockFill_ = n;
  }
}

SignatureHash::Digest SignatureHash::finish() {
  const uint64_t bitLength = totalBytes_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the 64-bit big-endian bit length.
  uint8_t tail[128] = {0x80};
  size_t padLength = (blockFill_ < 56 ? 56 : 120) - blockFill_;
  storeBe64(tail + padLength, bitLength);
  update(tail, padLength + 8);
  Digest digest;
  for (int i = 0; i < 8; ++i) storeBe32(digest.data() + 4 * i, state_[i]);
  return digest;
}

SignatureHash::Digest SignatureHash::of(const uint8_t* data, size_t n,
                                        const HashConstants& constants) {
  SignatureHash hash(constants);
  hash.update(data, n);
  return hash.finish();
}

}  // namespace qv
