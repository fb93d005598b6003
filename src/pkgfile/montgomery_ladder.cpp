#include "pkgfile/montgomery_ladder.h"

namespace qv::curve25519 {

using namespace field25519;

namespace {

// Montgomery's x-only formulas, with a = X + Z, b = X - Z:
//   doubling:  X2 = a^2 b^2,  Z2 = E (a^2 + 121665 E),  E = a^2 - b^2 = 4XZ,
//              121665 = (486662 - 2) / 4;
//   addition of P and Q from the affine x of P - Q (neither 0 nor infinity):
//              X3 = (bP aQ + aP bQ)^2,  Z3 = x(P - Q) (bP aQ - aP bQ)^2.
// The ladder writes the doubling and the addition side by side, so that the
// processor overlaps their independent products.
constexpr uint32_t kDoublingConstant = 121665;

// y of B = (9, y), the even root of 9^3 + 486662 * 9^2 + 9 = 39420360:
// 43114425171068552920764898935933967039370386198203806730763910166200978582548.
constexpr uint8_t kBaseYBytes[32] = {
    0x14, 0x2c, 0x31, 0x81, 0x5d, 0x3a, 0x16, 0xd6, 0x4d, 0x9e, 0x83, 0x92, 0x81, 0xb2, 0xc2, 0x6d,
    0xb3, 0x2e, 0xb7, 0x88, 0xd3, 0x22, 0xe1, 0x1f, 0x4b, 0x79, 0x5f, 0x47, 0x5e, 0xe6, 0x51, 0x5f};

void swapPoints(XPoint& a, XPoint& b, uint64_t bit) {
  conditionalSwap(a.x, b.x, bit);
  conditionalSwap(a.z, b.z, bit);
}

inline uint32_t bitOf(const uint8_t scalar[32], int bit) {
  return (scalar[bit >> 3] >> (bit & 7)) & 1u;
}

}  // namespace

XPoint infinity() { return {fromSmall(1), fromSmall(0)}; }

XPoint affine(const FieldElement& u) {
  XPoint p{u, fromSmall(1)};
  reduceWeak(p.x, p.x);
  return p;
}

void encodeU(uint8_t out[32], const XPoint& p) {
  FieldElement inverse, u;
  invert(inverse, p.z);
  mul(u, p.x, inverse);
  toBytes(out, u);
}

const FieldElement& baseY() {
  static const FieldElement y = [] {
    FieldElement v;
    fromBytes(v, kBaseYBytes);
    return v;
  }();
  return y;
}

bool evenY(FieldElement& y, const FieldElement& u) {
  FieldElement u2, f, t;
  square(u2, u);
  mulSmall(t, u, kMontgomeryA);
  add(f, u2, t);     // u^2 + A u
  reduceWeak(f, f);
  mul(f, f, u);      // u^3 + A u^2
  add(f, f, u);
  reduceWeak(f, f);
  return evenSquareRoot(y, f);
}

void ladder(XPoint& kP, XPoint& k1P, const uint8_t k[32], const FieldElement& u) {
  XPoint x0 = infinity();
  XPoint x1 = affine(u);
  const FieldElement difference = x1.x;
  uint64_t swapped = 0;
  for (int bit = 255; bit >= 0; --bit) {
    const uint64_t b = bitOf(k, bit);
    // (x0, x1) holds ([m]P, [m+1]P), swapped when the bit is 1, so that one
    // doubling and one addition make ([2m + b]P, [2m + b + 1]P).
    swapPoints(x0, x1, swapped ^ b);
    swapped = b;
    // x1 = x0 + x1 and x0 = 2 x0, side by side.
    FieldElement a0, b0, a1, b1, t, v, aa, bb, e4, scaled;
    add(a0, x0.x, x0.z);
    sub(b0, x0.x, x0.z);
    add(a1, x1.x, x1.z);
    sub(b1, x1.x, x1.z);
    mul(t, b0, a1);
    mul(v, a0, b1);
    square(aa, a0);
    square(bb, b0);
    add(a1, t, v);
    sub(b1, t, v);
    sub(e4, aa, bb);
    square(x1.x, a1);
    square(b1, b1);
    mulSmall(scaled, e4, kDoublingConstant);
    add(scaled, scaled, aa);
    mul(x0.x, aa, bb);
    mul(x1.z, difference, b1);
    mul(x0.z, e4, scaled);
  }
  swapPoints(x0, x1, swapped);
  kP = x0;
  k1P = x1;
}

}  // namespace qv::curve25519
