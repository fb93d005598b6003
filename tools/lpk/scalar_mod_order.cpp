#include "scalar_mod_order.h"

#include <cstring>

#include "base/byte_order.h"

namespace qv {

namespace {

using Wide = unsigned __int128;

constexpr uint64_t kOrder[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0x0000000000000000,
                                0x1000000000000000};

// r = a - b over four limbs; returns the borrow (0 or 1).
uint64_t subtractLimbs(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    Wide d = Wide(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// r = (a < l + l) reduced below l: subtracts l unless that borrows.
void subtractOrderIfAbove(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t[4];
  const uint64_t keep = 0 - subtractLimbs(t, a, kOrder);  // all ones when a < l
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & keep) | (t[i] & ~keep);
}

// Reduces a number of `words` 64-bit words (most significant last) bit by
// bit from the top: r = 2r + bit stays below 2l < 2^254, then r -= l if needed.
void reduceWords(uint64_t r[4], const uint64_t* words, int count) {
  uint64_t acc[4] = {0, 0, 0, 0};
  for (int w = count - 1; w >= 0; --w) {
    for (int bit = 63; bit >= 0; --bit) {
      acc[3] = (acc[3] << 1) | (acc[2] >> 63);
      acc[2] = (acc[2] << 1) | (acc[1] >> 63);
      acc[1] = (acc[1] << 1) | (acc[0] >> 63);
      acc[0] = (acc[0] << 1) | ((words[w] >> bit) & 1);
      subtractOrderIfAbove(acc, acc);
    }
  }
  std::memcpy(r, acc, sizeof acc);
}

}  // namespace

ScalarModOrder ScalarModOrder::fromSmall(uint64_t v) {
  ScalarModOrder s;
  uint64_t words[1] = {v};
  reduceWords(s.limb_, words, 1);
  return s;
}

ScalarModOrder ScalarModOrder::fromBytesReduced(const uint8_t* bytes, size_t n) {
  uint8_t padded[64] = {};
  std::memcpy(padded, bytes, n < 64 ? n : 64);
  uint64_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = loadLe64(padded + 8 * i);
  ScalarModOrder s;
  reduceWords(s.limb_, words, 8);
  explicit_bzero(padded, sizeof padded);
  explicit_bzero(words, sizeof words);
  return s;
}

bool ScalarModOrder::fromCanonicalBytes(const uint8_t bytes[32], ScalarModOrder& out) {
  uint64_t words[4], t[4];
  for (int i = 0; i < 4; ++i) words[i] = loadLe64(bytes + 8 * i);
  if (subtractLimbs(t, words, kOrder) == 0) return false;  // not below l
  std::memcpy(out.limb_, words, sizeof words);
  explicit_bzero(words, sizeof words);
  explicit_bzero(t, sizeof t);
  return true;
}

void ScalarModOrder::toBytes(uint8_t out[32]) const {
  for (int i = 0; i < 4; ++i) storeLe64(out + 8 * i, limb_[i]);
}

ScalarModOrder ScalarModOrder::operator+(const ScalarModOrder& other) const {
  // Both below l < 2^253, so the sum fits four limbs.
  uint64_t sum[4];
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    Wide t = Wide(limb_[i]) + other.limb_[i] + carry;
    sum[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  ScalarModOrder r;
  subtractOrderIfAbove(r.limb_, sum);
  return r;
}

ScalarModOrder ScalarModOrder::negated() const {
  ScalarModOrder r;
  subtractLimbs(r.limb_, kOrder, limb_);  // l - x, which is l for x = 0
  subtractOrderIfAbove(r.limb_, r.limb_);
  return r;
}

ScalarModOrder ScalarModOrder::negatedIf(bool negate) const {
  const ScalarModOrder minus = negated();
  const uint64_t mask = 0 - static_cast<uint64_t>(negate);
  ScalarModOrder r;
  for (int i = 0; i < 4; ++i) r.limb_[i] = (limb_[i] & ~mask) | (minus.limb_[i] & mask);
  return r;
}

ScalarModOrder ScalarModOrder::operator-(const ScalarModOrder& other) const {
  return *this + other.negated();
}

ScalarModOrder ScalarModOrder::operator*(const ScalarModOrder& other) const {
  uint64_t product[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      Wide t = Wide(limb_[i]) * other.limb_[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    product[i + 4] = carry;
  }
  ScalarModOrder r;
  reduceWords(r.limb_, product, 8);
  explicit_bzero(product, sizeof product);
  return r;
}

ScalarModOrder ScalarModOrder::inverse() const {
  // Square and multiply over the public exponent l - 2, from the top bit.
  uint64_t exponent[4];
  const uint64_t two[4] = {2, 0, 0, 0};
  subtractLimbs(exponent, kOrder, two);
  ScalarModOrder result = fromSmall(1);
  for (int bit = 252; bit >= 0; --bit) {
    result = result * result;
    if ((exponent[bit / 64] >> (bit % 64)) & 1) result = result * *this;
  }
  return result;
}

bool ScalarModOrder::isZero() const { return (limb_[0] | limb_[1] | limb_[2] | limb_[3]) == 0; }

bool ScalarModOrder::operator==(const ScalarModOrder& other) const {
  uint64_t diff = 0;
  for (int i = 0; i < 4; ++i) diff |= limb_[i] ^ other.limb_[i];
  return diff == 0;
}

void ScalarModOrder::wipe() { explicit_bzero(limb_, sizeof limb_); }

}  // namespace qv
