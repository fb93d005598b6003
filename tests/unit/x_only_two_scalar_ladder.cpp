#include "x_only_two_scalar_ladder.h"

namespace qv::test {

using namespace field25519;

namespace {

constexpr uint32_t kDoublingConstant = 121665;

void swapPoints(XPoint& a, XPoint& b, uint64_t bit) {
  conditionalSwap(a.x, b.x, bit);
  conditionalSwap(a.z, b.z, bit);
}

void selectPoint(XPoint& r, const XPoint& a, const XPoint& b, uint64_t bit) {
  select(r.x, a.x, b.x, bit);
  select(r.z, a.z, b.z, bit);
}

// 1 when a == b (both below 4), without a branch.
inline uint32_t sameCorner(uint32_t a, uint32_t b) { return ((a ^ b) - 1) >> 31; }
inline uint32_t parityOf(uint32_t corner) { return (corner ^ (corner >> 1)) & 1; }

// x3 = lambda^2 - 486662 - u - 9, the affine chord through Q and +-B.
void chordX(FieldElement& r, const FieldElement& lambda, const FieldElement& u) {
  square(r, lambda);
  sub(r, r, fromSmall(kMontgomeryA + kBaseU));
  reduceWeak(r, r);
  sub(r, r, u);
  reduceWeak(r, r);
}

inline uint32_t bitOf(const uint8_t scalar[32], int bit) {
  return (scalar[bit >> 3] >> (bit & 7)) & 1u;
}

}  // namespace

// The two-scalar ladder on x-coordinates, the way signatures were checked
// before the check moved to the Edwards form; kept as the second opinion the
// new code is compared with.
//
// Write the bits of e and s from the top as pairs x_1 .. x_256, a pair being
// a corner of the unit square, (e bit, s bit), and let (a_i, b_i) be the
// scalars' top i bits. The state after step i is three of the four points
// [a_i + c_e]B + [b_i + c_s]Q, (c_e, c_s) in {0, 1}^2: all corners of the
// square at (a_i, b_i) except the missing one m_i. Kept in the order
// P0 = corner not(m), P1 = m ^ (1, 0), P2 = m ^ (0, 1), their differences are
// P0 - P1 = +-Q, P0 - P2 = +-B and P1 - P2 = +-(Q - B) when m has an even
// number of ones, +-(Q + B) otherwise: always a point whose x we know.
//
// Step i doubles and adds into the square at 2 (a, b) + x_i: its corner x_i
// is twice the old corner x_i, so m_{i-1} must differ from x_i; the corner
// opposite x_i is always P1 + P2 (the diagonal without m); of the two others,
// the one in x_i's row is the sum of the old row (difference B) and the one
// in x_i's column the sum of the old column (difference Q), each possible
// only when m_{i-1} is not in that row or column. So a step can make
// every missing corner m_i except x_i, and must keep m_i = m_{i-1} unless
// x_i = not(m_{i-1}); then it may choose.
//
// Rule that satisfies this for every scalar pair, and leaves (e, s) present
// at the end: m_i is the complement of the first pair after x_i whose parity
// (e bit xor s bit) differs from x_i's; when there is none, (1, 1) if that
// parity is even and (1, 0) if odd. An induction over i shows that x_i never
// equals m_{i-1}, that m_i changes only when x_i = not(m_{i-1}), and that
// m_256 is never (0, 0), the corner of (e, s). The m_i come from one pass
// over the bits from the bottom. m_0 is chosen the same way, with the square
// at (0, 0) made of infinity, B, Q and Q + B.
//
// Each step is then, with s0, s1, s2 = P0, P1, P2 and s1, s2 exchanged when
// m_i = x_i ^ (0, 1):
//   P0' = s0 + s1 (difference Q, or B when exchanged),
//   P1' = 2 s0 when x_i = not(m_{i-1}), else 2 s1,
//   P2' = s1 + s2 (difference Q - B or Q + B by the parity of m_{i-1}),
// and exchanging P1', P2' back gives the new state in its order. The
// exchanges and choices are constant-time swaps and selects; every step runs
// the same one doubling and two additions. Exhaustive runs over all pairs of
// 8-bit scalars and random 256-bit ones confirmed the rule before it was
// written here.
bool xOnlyTwoScalarU(uint8_t out[32], const uint8_t e[32], const uint8_t s[32],
                const uint8_t publicKey[32]) {
  FieldElement u;
  fromBytes(u, publicKey);
  reduceWeak(u, u);
  // u = 0 is the point of order two, u = 9 makes Q = B and Q - B infinity:
  // neither can serve as the difference of an addition.
  const FieldElement uBase = fromSmall(kBaseU);
  if (isZero(u) || equal(u, uBase)) return false;
  // Q + B and Q - B by the affine addition law need y_Q and 1/(u - 9):
  //   lambda = (y_Q -+ y_B) / (u - 9),  x3 = lambda^2 - 486662 - u - 9.
  // Both come from one exponentiation. With d = u - 9, f = u^3 + A u^2 + u
  // and F = f d^2, the root for p = 5 (mod 8) is sqrt(F) = F t (i - 1) with
  // t = (2F)^((p-5)/8), i = 2F t^2; so v = t (i - 1) is 1/sqrt(F) = +-1/(y_Q d),
  // and y_Q = f d v, y_Q / d = f v, 1/d = f d v^2. y_Q takes the even root.
  FieldElement d, f, big, twoBig, tPow, i, v, check;
  sub(d, u, uBase);
  reduceWeak(d, d);
  square(f, u);
  mulSmall(big, u, kMontgomeryA);
  add(f, f, big);
  reduceWeak(f, f);
  mul(f, f, u);
  add(f, f, u);    // u^3 + A u^2 + u
  square(big, d);
  mul(big, big, f);  // F
  add(twoBig, big, big);
  powPMinus5Over8(tPow, twoBig);
  square(i, tPow);
  mul(i, i, twoBig);
  sub(i, i, fromSmall(1));
  mul(v, tPow, i);
  square(check, v);
  mul(check, check, big);
  if (!equal(check, fromSmall(1))) return false;  // u lies on the twist

  FieldElement fv, yQ, yOverD, negated, inverseD, vd, yBOverD, lambda, uPlus, uMinus;
  mul(fv, f, v);
  mul(yQ, fv, d);
  negate(negated, fv);
  select(yOverD, fv, negated, isOdd(yQ) ? 1 : 0);
  mul(vd, v, d);
  mul(inverseD, fv, vd);
  mul(yBOverD, curve25519::baseY(), inverseD);
  sub(lambda, yOverD, yBOverD);
  reduceWeak(lambda, lambda);
  chordX(uPlus, lambda, u);   // Q + B
  add(lambda, yOverD, yBOverD);
  reduceWeak(lambda, lambda);
  chordX(uMinus, lambda, u);  // Q - B
  if (isZero(uPlus) || isZero(uMinus)) return false;

  // Corner (c_e, c_s) is stored as (c_e << 1) | c_s.
  auto pairAt = [&](int step) {
    const int bit = 256 - step;
    return (bitOf(e, bit) << 1) | bitOf(s, bit);
  };
  uint8_t missing[257];
  uint32_t firstEven = 0;  // the defaults complement to (1, 1) and (1, 0)
  uint32_t firstOdd = 1;
  for (int step = 256; step >= 1; --step) {
    const uint32_t x = pairAt(step);
    const uint32_t oddMask = 0u - parityOf(x);
    const uint32_t other = (firstEven & oddMask) | (firstOdd & ~oddMask);
    missing[step] = static_cast<uint8_t>(3 ^ other);
    firstEven = (firstEven & oddMask) | (x & ~oddMask);
    firstOdd = (x & oddMask) | (firstOdd & ~oddMask);
  }
  missing[0] = static_cast<uint8_t>(3 ^ firstOdd);

  const XPoint corners[4] = {curve25519::infinity(), curve25519::affine(u), curve25519::affine(uBase),
                            curve25519::affine(uPlus)};
  auto cornerPoint = [&](uint32_t corner) {
    XPoint p = corners[0];
    for (uint32_t c = 1; c < 4; ++c) selectPoint(p, p, corners[c], sameCorner(corner, c));
    return p;
  };
  XPoint r0 = cornerPoint(3u ^ missing[0]);
  XPoint r1 = cornerPoint(2u ^ missing[0]);
  XPoint r2 = cornerPoint(1u ^ missing[0]);

  // r1 and r2 hold P2 and P1 while exchanged is 1.
  uint64_t exchanged = 0;
  for (int step = 1; step <= 256; ++step) {
    const uint32_t x = pairAt(step);
    const uint32_t before = missing[step - 1];
    const uint32_t after = missing[step];
    const uint64_t doubleFirst = sameCorner(x, before ^ 3u);
    const uint64_t exchange = (after ^ x) & 1u;
    swapPoints(r1, r2, exchanged ^ exchange);
    exchanged = exchange;

    FieldElement difference01, difference12;
    select(difference01, u, uBase, exchange);
    select(difference12, uMinus, uPlus, parityOf(before));

    FieldElement a0, b0, a1, b1, a2, b2, aT, bT, aa, bb;
    add(a0, r0.x, r0.z);
    sub(b0, r0.x, r0.z);
    add(a1, r1.x, r1.z);
    sub(b1, r1.x, r1.z);
    add(a2, r2.x, r2.z);
    sub(b2, r2.x, r2.z);
    select(aT, a1, a0, doubleFirst);
    select(bT, b1, b0, doubleFirst);

    // P0' = s0 + s1, P1' = 2 T, P2' = s1 + s2, side by side.
    FieldElement t01, u01, t12, u12, sum01, diff01, sum12, diff12, e4, scaled;
    mul(t01, b0, a1);
    mul(u01, a0, b1);
    mul(t12, b1, a2);
    mul(u12, a1, b2);
    square(aa, aT);
    square(bb, bT);
    add(sum01, t01, u01);
    sub(diff01, t01, u01);
    add(sum12, t12, u12);
    sub(diff12, t12, u12);
    sub(e4, aa, bb);  // 4XZ
    square(r0.x, sum01);
    square(diff01, diff01);
    square(r2.x, sum12);
    square(diff12, diff12);
    mulSmall(scaled, e4, kDoublingConstant);
    add(scaled, scaled, aa);
    mul(r1.x, aa, bb);
    mul(r0.z, difference01, diff01);
    mul(r2.z, difference12, diff12);
    mul(r1.z, e4, scaled);
  }

  // (e, s) is corner (0, 0): P0 when m = (1, 1), P1 when m = (1, 0), P2 when m = (0, 1).
  const uint32_t last = missing[256];
  XPoint fromPair;
  selectPoint(fromPair, r1, r2, sameCorner(last, 1) ^ exchanged);
  XPoint w;
  selectPoint(w, fromPair, r0, sameCorner(last, 3));
  curve25519::encodeU(out, w);
  return true;
}

}  // namespace qv::test
