#pragma once
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs with 128-bit
// products. Values are kept loosely reduced; only encoding reduces fully.
//
// Limb bounds the operations rely on (so that no product sum passes 2^128):
// mul, square, mulSmall and reduceWeak return limbs below 2^51 + 2^18; add of
// two such values stays below 2^52.01; sub(a, b) accepts b below 2^53 - 76
// and returns below a + 2^53; mul and square accept limbs below 2^54. So one
// add or sub of reduced values may feed a product, never a chain of them.
#include <cstdint>

namespace qv {

struct FieldElement {
  uint64_t limb[5];
};

namespace field25519 {

constexpr uint64_t kLimbMask = (uint64_t{1} << 51) - 1;
using Wide = unsigned __int128;

inline FieldElement fromSmall(uint32_t v) { return {{v, 0, 0, 0, 0}}; }

inline void add(FieldElement& r, const FieldElement& a, const FieldElement& b) {
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
}

// a - b + 4p, so limbs never go negative.
inline void sub(FieldElement& r, const FieldElement& a, const FieldElement& b) {
  r.limb[0] = a.limb[0] + ((uint64_t{1} << 53) - 76) - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + ((uint64_t{1} << 53) - 4) - b.limb[i];
}

// Carries five 128-bit column sums into 51-bit limbs; 2^255 folds back as 19.
inline void carryWide(FieldElement& r, Wide c0, Wide c1, Wide c2, Wide c3, Wide c4) {
  c1 += c0 >> 51;
  c2 += c1 >> 51;
  c3 += c2 >> 51;
  c4 += c3 >> 51;
  // c4 has no factor 19 in its terms, so under the bounds below c4 >> 51 is
  // below 2^59.4 and the fold fits 64 bits.
  const uint64_t t = (static_cast<uint64_t>(c0) & kLimbMask) + static_cast<uint64_t>(c4 >> 51) * 19;
  r.limb[0] = t & kLimbMask;
  r.limb[1] = (static_cast<uint64_t>(c1) & kLimbMask) + (t >> 51);
  r.limb[2] = static_cast<uint64_t>(c2) & kLimbMask;
  r.limb[3] = static_cast<uint64_t>(c3) & kLimbMask;
  r.limb[4] = static_cast<uint64_t>(c4) & kLimbMask;
}

inline void mul(FieldElement& r, const FieldElement& a, const FieldElement& b) {
  const uint64_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3], a4 = a.limb[4];
  const uint64_t b0 = b.limb[0], b1 = b.limb[1], b2 = b.limb[2], b3 = b.limb[3], b4 = b.limb[4];
  const uint64_t b1x = 19 * b1, b2x = 19 * b2, b3x = 19 * b3, b4x = 19 * b4;
  Wide c0 = Wide(a0) * b0 + Wide(a1) * b4x + Wide(a2) * b3x + Wide(a3) * b2x + Wide(a4) * b1x;
  Wide c1 = Wide(a0) * b1 + Wide(a1) * b0 + Wide(a2) * b4x + Wide(a3) * b3x + Wide(a4) * b2x;
  Wide c2 = Wide(a0) * b2 + Wide(a1) * b1 + Wide(a2) * b0 + Wide(a3) * b4x + Wide(a4) * b3x;
  Wide c3 = Wide(a0) * b3 + Wide(a1) * b2 + Wide(a2) * b1 + Wide(a3) * b0 + Wide(a4) * b4x;
  Wide c4 = Wide(a0) * b4 + Wide(a1) * b3 + Wide(a2) * b2 + Wide(a3) * b1 + Wide(a4) * b0;
  carryWide(r, c0, c1, c2, c3, c4);
}

inline void square(FieldElement& r, const FieldElement& a) {
  const uint64_t a0 = a.limb[0], a1 = a.limb[1], a2 = a.limb[2], a3 = a.limb[3], a4 = a.limb[4];
  const uint64_t a0d = 2 * a0, a1d = 2 * a1, a2d = 2 * a2, a3d = 2 * a3;
  const uint64_t a3x = 19 * a3, a4x = 19 * a4;
  Wide c0 = Wide(a0) * a0 + Wide(a1d) * a4x + Wide(a2d) * a3x;
  Wide c1 = Wide(a0d) * a1 + Wide(a2d) * a4x + Wide(a3) * a3x;
  Wide c2 = Wide(a0d) * a2 + Wide(a1) * a1 + Wide(a3d) * a4x;
  Wide c3 = Wide(a0d) * a3 + Wide(a1d) * a2 + Wide(a4) * a4x;
  Wide c4 = Wide(a0d) * a4 + Wide(a1d) * a3 + Wide(a2) * a2;
  carryWide(r, c0, c1, c2, c3, c4);
}

// c below 2^20.
inline void mulSmall(FieldElement& r, const FieldElement& a, uint32_t c) {
  carryWide(r, Wide(a.limb[0]) * c, Wide(a.limb[1]) * c, Wide(a.limb[2]) * c,
            Wide(a.limb[3]) * c, Wide(a.limb[4]) * c);
}

// Brings any loosely reduced value back to the bounds of a product.
inline void reduceWeak(FieldElement& r, const FieldElement& a) {
  carryWide(r, a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]);
}

// r = bit ? b : a, without a branch on bit (0 or 1).
inline void select(FieldElement& r, const FieldElement& a, const FieldElement& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] ^ (mask & (a.limb[i] ^ b.limb[i]));
}

// Exchanges a and b when bit is 1, without a branch.
inline void conditionalSwap(FieldElement& a, FieldElement& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    uint64_t t = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

// All 256 bits of the little-endian input are read; the value is taken mod p.
void fromBytes(FieldElement& r, const uint8_t in[32]);
// The fully reduced value (below p), little-endian.
void toBytes(uint8_t out[32], const FieldElement& a);

void negate(FieldElement& r, const FieldElement& a);
bool isZero(const FieldElement& a);
bool equal(const FieldElement& a, const FieldElement& b);
// The parity of the fully reduced value.
bool isOdd(const FieldElement& a);

// a^(p-2): the inverse of a, and 0 for 0.
void invert(FieldElement& r, const FieldElement& a);
// a^((p-5)/8) = a^(2^252 - 3).
void powPMinus5Over8(FieldElement& r, const FieldElement& a);
// The square root of f whose reduced value is even; false when f is not a square.
bool evenSquareRoot(FieldElement& root, const FieldElement& f);

}  // namespace field25519
}  // namespace qv
