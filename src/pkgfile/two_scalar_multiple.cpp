#include "pkgfile/two_scalar_multiple.h"

#include <cstring>

#include "pkgfile/base_point_multiples.h"
#include "pkgfile/edwards_point.h"
#include "pkgfile/montgomery_ladder.h"
#include "pkgfile/variable_time_inverse.h"

namespace qv::curve25519 {

using namespace field25519;
using namespace edwards25519;

namespace {

// Q's digits are narrower than B's: its odd multiples are made at run time.
constexpr int kKeyDigitWidth = 5;
constexpr int kKeyOddMultipleCount = 1 << (kKeyDigitWidth - 2);
constexpr int kDigitCount = 257;  // a 256-bit scalar may carry into bit 256

// count (at most 8) bits of k from bit 'at' on; bits past 255 read as 0.
uint32_t bitsAt(const uint8_t k[32], int at, int count) {
  const int byte = at >> 3;
  uint32_t window = byte < 32 ? k[byte] : 0;
  if (byte + 1 < 32) window |= static_cast<uint32_t>(k[byte + 1]) << 8;
  return (window >> (at & 7)) & ((1u << count) - 1);
}

// The width-w signed digits of k: k = sum of digits[i] 2^i, every digit 0 or
// odd and below 2^(w-1) in size, at most one nonzero among any w neighbours.
// Returns the position of the highest nonzero digit, -1 when k = 0.
int signedDigits(int8_t digits[kDigitCount], const uint8_t k[32], int width) {
  std::memset(digits, 0, kDigitCount);
  int highest = -1;
  uint32_t carry = 0;
  for (int at = 0; at < kDigitCount;) {
    if (bitsAt(k, at, 1) == carry) {  // this bit and the carry make an even 0 or 2
      ++at;
      continue;
    }
    const int count = width < kDigitCount - at ? width : kDigitCount - at;
    int32_t digit = static_cast<int32_t>(bitsAt(k, at, count) + carry);
    carry = static_cast<uint32_t>(digit >> (width - 1)) & 1;
    digit -= static_cast<int32_t>(carry << width);
    digits[at] = static_cast<int8_t>(digit);
    highest = at;
    at += count;
  }
  return highest;
}

// Q in the Edwards form from its u, with v the even root of
// f = u^3 + 486662 u^2 + u: x = c u / v, y = (u - 1) / (u + 1). One
// exponentiation gives r = +-1 / sqrt(f (u + 1)^2), and with it
// v = f r (u + 1), 1/v = r (u + 1) and 1/(u + 1) = v r. False when f (u + 1)^2
// is no square: u on the twist, or u = 0 (u = -1 lies on the twist).
bool edwardsPoint(ExtendedPoint& q, const FieldElement& u) {
  FieldElement uPlus1, uMinus1, f, t, big, twoBig, power, i, r, check;
  add(uPlus1, u, fromSmall(1));
  reduceWeak(uPlus1, uPlus1);
  sub(uMinus1, u, fromSmall(1));
  reduceWeak(uMinus1, uMinus1);
  square(f, u);
  mulSmall(t, u, kMontgomeryA);
  add(f, f, t);
  reduceWeak(f, f);
  mul(f, f, u);
  add(f, f, u);
  reduceWeak(f, f);  // u^3 + A u^2 + u
  square(big, uPlus1);
  mul(big, big, f);  // F = f (u + 1)^2
  // For p = 5 (mod 8): t = (2F)^((p-5)/8), i = 2F t^2, 1/sqrt(F) = t (i - 1).
  add(twoBig, big, big);
  powPMinus5Over8(power, twoBig);
  square(i, power);
  mul(i, i, twoBig);
  sub(i, i, fromSmall(1));
  mul(r, power, i);
  square(check, r);
  mul(check, check, big);
  if (!equal(check, fromSmall(1))) return false;

  FieldElement inverseV, v, inverseUPlus1;
  mul(inverseV, r, uPlus1);
  mul(v, f, inverseV);
  mul(inverseUPlus1, v, r);
  if (isOdd(v)) negate(inverseV, inverseV);
  mul(t, kMontgomeryScale, u);
  mul(q.x, t, inverseV);
  mul(q.y, uMinus1, inverseUPlus1);
  q.z = fromSmall(1);
  mul(q.t, q.x, q.y);
  return true;
}

// [1]Q, [3]Q, ..., [15]Q.
void oddMultiples(CachedPoint table[kKeyOddMultipleCount], const ExtendedPoint& q) {
  CompletedPoint sum;
  doubling(sum, {q.x, q.y, q.z});
  ExtendedPoint twice, multiple = q;
  toExtended(twice, sum);
  CachedPoint twiceCached;
  toCached(twiceCached, twice);
  toCached(table[0], q);
  for (int k = 1; k < kKeyOddMultipleCount; ++k) {
    addCached(sum, multiple, twiceCached, false);
    toExtended(multiple, sum);
    toCached(table[k], multiple);
  }
}

inline int magnitudeIndex(int8_t digit) { return (digit < 0 ? -digit : digit) >> 1; }

}  // namespace

bool twoScalarU(uint8_t out[32], const uint8_t e[32], const uint8_t s[32],
                const uint8_t publicKey[32]) {
  FieldElement u, nineU;
  fromBytes(u, publicKey);
  reduceWeak(u, u);
  // The keys the x-only ladder of earlier versions could not use stay
  // refused, so that a key is good or bad the same way in every version.
  mulSmall(nineU, u, kBaseU);
  if (equal(u, fromSmall(kBaseU)) || equal(nineU, fromSmall(1))) return false;
  ExtendedPoint q;
  if (!edwardsPoint(q, u)) return false;

  CachedPoint keyMultiples[kKeyOddMultipleCount];
  oddMultiples(keyMultiples, q);
  int8_t eDigits[kDigitCount], sDigits[kDigitCount];
  const int eTop = signedDigits(eDigits, e, kBaseDigitWidth);
  const int sTop = signedDigits(sDigits, s, kKeyDigitWidth);
  const int top = eTop > sTop ? eTop : sTop;
  if (top < 0) {  // [0]B + [0]Q
    std::memset(out, 0, 32);
    return true;
  }

  ProjectivePoint accumulator = identity();
  CompletedPoint sum;
  ExtendedPoint extended;
  for (int i = top;; --i) {
    doubling(sum, accumulator);
    if (sDigits[i] != 0) {
      toExtended(extended, sum);
      addCached(sum, extended, keyMultiples[magnitudeIndex(sDigits[i])], sDigits[i] < 0);
    }
    if (eDigits[i] != 0) {
      toExtended(extended, sum);
      addNiels(sum, extended, kBaseOddMultiples[static_cast<size_t>(magnitudeIndex(eDigits[i]))],
               eDigits[i] < 0);
    }
    if (i == 0) break;
    toProjective(accumulator, sum);
  }

  // u = (1 + y) / (1 - y) with y = Y/T; infinity (y = 1) gives 1/0 = 0.
  // The result is public: the inversion need not take constant time.
  FieldElement y, yDenominator, numerator, denominator, inverse, result;
  reduceWeak(y, sum.y);
  reduceWeak(yDenominator, sum.t);
  add(numerator, yDenominator, y);
  sub(denominator, yDenominator, y);
  invertVariableTime(inverse, denominator);
  mul(result, numerator, inverse);
  toBytes(out, result);
  return true;
}

}  // namespace qv::curve25519
