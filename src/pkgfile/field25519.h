#pragma once
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs with 128-bit
// products. Values are kept loosely reduced; only encoding reduces fully.
// Everything but the byte encoding is constexpr, so that tables of curve
// points can be derived at compile time by the same code that runs.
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

constexpr FieldElement fromSmall(uint32_t v) { return {{v, 0, 0, 0, 0}}; }

constexpr void add(FieldElement& r, const FieldElement& a, const FieldElement& b) {
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
}

// a - b + 4p, so limbs never go negative.
constexpr void sub(FieldElement& r, const FieldElement& a, const FieldElement& b) {
  r.limb[0] = a.limb[0] + ((uint64_t{1} << 53) - 76) - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + ((uint64_t{1} << 53) - 4) - b.limb[i];
}

// Carries five 128-bit column sums into 51-bit limbs; 2^255 folds back as 19.
constexpr void carryWide(FieldElement& r, Wide c0, Wide c1, Wide c2, Wide c3, Wide c4) {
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

constexpr void mul(FieldElement& r, const FieldElement& a, const FieldElement& b) {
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

constexpr void square(FieldElement& r, const FieldElement& a) {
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
constexpr void mulSmall(FieldElement& r, const FieldElement& a, uint32_t c) {
  carryWide(r, Wide(a.limb[0]) * c, Wide(a.limb[1]) * c, Wide(a.limb[2]) * c,
            Wide(a.limb[3]) * c, Wide(a.limb[4]) * c);
}

// Brings any loosely reduced value back to the bounds of a product.
constexpr void reduceWeak(FieldElement& r, const FieldElement& a) {
  carryWide(r, a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]);
}

// r = bit ? b : a, without a branch on bit (0 or 1).
constexpr void select(FieldElement& r, const FieldElement& a, const FieldElement& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] ^ (mask & (a.limb[i] ^ b.limb[i]));
}

// Exchanges a and b when bit is 1, without a branch.
constexpr void conditionalSwap(FieldElement& a, FieldElement& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    uint64_t t = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

// The fully reduced value (below p) in 51-bit limbs.
constexpr FieldElement canonical(const FieldElement& a) {
  uint64_t h[5] = {a.limb[0], a.limb[1], a.limb[2], a.limb[3], a.limb[4]};
  // Two carry rounds leave the value below 2^255 + 2^14, so below 2p.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kLimbMask;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kLimbMask;
  }
  // q = 1 exactly when the value is at least p: the carry out of value + 19.
  uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kLimbMask;
  }
  h[4] &= kLimbMask;  // drops the 2^255 of value + 19 - p
  return {{h[0], h[1], h[2], h[3], h[4]}};
}

constexpr bool isZero(const FieldElement& a) {
  const FieldElement c = canonical(a);
  return (c.limb[0] | c.limb[1] | c.limb[2] | c.limb[3] | c.limb[4]) == 0;
}

constexpr bool equal(const FieldElement& a, const FieldElement& b) {
  FieldElement d;
  sub(d, a, b);
  return isZero(d);
}

// The parity of the fully reduced value.
constexpr bool isOdd(const FieldElement& a) { return (canonical(a).limb[0] & 1) != 0; }

constexpr void negate(FieldElement& r, const FieldElement& a) {
  FieldElement reduced;
  reduceWeak(reduced, a);
  sub(r, fromSmall(0), reduced);
  reduceWeak(r, r);
}

constexpr void squareTimes(FieldElement& r, const FieldElement& a, int n) {
  square(r, a);
  for (int i = 1; i < n; ++i) square(r, r);
}

// a^(2^250 - 1), and a^11 on the way, shared by both exponentiations.
constexpr void pow2To250Minus1(FieldElement& result, FieldElement& a11, const FieldElement& a) {
  FieldElement t0, t1, t2, a9;
  square(t0, a);              // a^2
  squareTimes(t1, t0, 2);     // a^8
  mul(a9, t1, a);             // a^9
  mul(a11, a9, t0);           // a^11
  square(t0, a11);            // a^22
  mul(t0, t0, a9);            // a^31 = a^(2^5 - 1)
  squareTimes(t1, t0, 5);
  mul(t0, t1, t0);            // 2^10 - 1
  squareTimes(t1, t0, 10);
  mul(t1, t1, t0);            // 2^20 - 1
  squareTimes(t2, t1, 20);
  mul(t1, t2, t1);            // 2^40 - 1
  squareTimes(t1, t1, 10);
  mul(t0, t1, t0);            // 2^50 - 1
  squareTimes(t1, t0, 50);
  mul(t1, t1, t0);            // 2^100 - 1
  squareTimes(t2, t1, 100);
  mul(t1, t2, t1);            // 2^200 - 1
  squareTimes(t1, t1, 50);
  mul(result, t1, t0);        // 2^250 - 1
}

// a^(p-2): the inverse of a, and 0 for 0.
constexpr void invert(FieldElement& r, const FieldElement& a) {
  FieldElement t, a11;
  pow2To250Minus1(t, a11, a);
  squareTimes(t, t, 5);  // 2^255 - 32
  mul(r, t, a11);        // 2^255 - 21 = p - 2
}

// a^((p-5)/8) = a^(2^252 - 3).
constexpr void powPMinus5Over8(FieldElement& r, const FieldElement& a) {
  FieldElement t, a11;
  pow2To250Minus1(t, a11, a);
  squareTimes(t, t, 2);  // 2^252 - 4
  mul(r, t, a);          // 2^252 - 3
}

// The square root of f whose reduced value is even; false when f is not a square.
constexpr bool evenSquareRoot(FieldElement& root, const FieldElement& f) {
  // For p = 5 (mod 8): t = (2f)^((p-5)/8), i = 2f t^2 (a square root of -1
  // when f is a square), y = f t (i - 1).
  FieldElement f2, t, i, y;
  add(f2, f, f);
  powPMinus5Over8(t, f2);
  square(i, t);
  mul(i, i, f2);
  sub(i, i, fromSmall(1));
  mul(y, f, t);
  mul(y, y, i);
  FieldElement check;
  square(check, y);
  if (!equal(check, f)) return false;
  FieldElement negated;
  negate(negated, y);
  select(root, y, negated, isOdd(y) ? 1 : 0);
  return true;
}

// All 256 bits of the little-endian input are read; the value is taken mod p.
void fromBytes(FieldElement& r, const uint8_t in[32]);
// The fully reduced value (below p), little-endian.
void toBytes(uint8_t out[32], const FieldElement& a);

}  // namespace field25519
}  // namespace qv
