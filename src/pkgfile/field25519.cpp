#include "pkgfile/field25519.h"

#include "base/byte_order.h"

namespace qv::field25519 {

void fromBytes(FieldElement& r, const uint8_t in[32]) {
  r.limb[0] = loadLe64(in) & kLimbMask;
  r.limb[1] = (loadLe64(in + 6) >> 3) & kLimbMask;
  r.limb[2] = (loadLe64(in + 12) >> 6) & kLimbMask;
  r.limb[3] = (loadLe64(in + 19) >> 1) & kLimbMask;
  r.limb[4] = (loadLe64(in + 24) >> 12) & kLimbMask;
  // Bit 255 counts too: 2^255 = 19 (mod p).
  r.limb[0] += 19 * static_cast<uint64_t>(in[31] >> 7);
}

void toBytes(uint8_t out[32], const FieldElement& a) {
  uint64_t h[5];
  for (int i = 0; i < 5; ++i) h[i] = a.limb[i];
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
  storeLe64(out, h[0] | (h[1] << 51));
  storeLe64(out + 8, (h[1] >> 13) | (h[2] << 38));
  storeLe64(out + 16, (h[2] >> 26) | (h[3] << 25));
  storeLe64(out + 24, (h[3] >> 39) | (h[4] << 12));
}

void negate(FieldElement& r, const FieldElement& a) {
  FieldElement reduced;
  reduceWeak(reduced, a);
  sub(r, fromSmall(0), reduced);
  reduceWeak(r, r);
}

bool isZero(const FieldElement& a) {
  uint8_t bytes[32];
  toBytes(bytes, a);
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;
  return any == 0;
}

bool equal(const FieldElement& a, const FieldElement& b) {
  FieldElement d;
  sub(d, a, b);
  return isZero(d);
}

bool isOdd(const FieldElement& a) {
  uint8_t bytes[32];
  toBytes(bytes, a);
  return (bytes[0] & 1) != 0;
}

namespace {

void squareTimes(FieldElement& r, const FieldElement& a, int n) {
  square(r, a);
  for (int i = 1; i < n; ++i) square(r, r);
}

// a^(2^250 - 1), and a^11 on the way, shared by both exponentiations.
void pow2To250Minus1(FieldElement& result, FieldElement& a11, const FieldElement& a) {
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

}  // namespace

void invert(FieldElement& r, const FieldElement& a) {
  FieldElement t, a11;
  pow2To250Minus1(t, a11, a);
  squareTimes(t, t, 5);  // 2^255 - 32
  mul(r, t, a11);        // 2^255 - 21 = p - 2
}

void powPMinus5Over8(FieldElement& r, const FieldElement& a) {
  FieldElement t, a11;
  pow2To250Minus1(t, a11, a);
  squareTimes(t, t, 2);  // 2^252 - 4
  mul(r, t, a);          // 2^252 - 3
}

bool evenSquareRoot(FieldElement& root, const FieldElement& f) {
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

}  // namespace qv::field25519
