#pragma once
// Integers modulo the order of the curve's prime subgroup,
// l = 2^252 + 27742317777372353535851937790883648493, for the signer.
// Speed does not matter here; every operation runs without branches on the
// values, since they are secrets.
#include <cstddef>
#include <cstdint>

namespace qv {

class ScalarModOrder {
 public:
  ScalarModOrder() = default;
  static ScalarModOrder fromSmall(uint64_t v);
  // Any little-endian byte string of up to 64 bytes, reduced mod l.
  static ScalarModOrder fromBytesReduced(const uint8_t* bytes, size_t n);
  // 32 little-endian bytes; false when the value is not below l.
  static bool fromCanonicalBytes(const uint8_t bytes[32], ScalarModOrder& out);
  void toBytes(uint8_t out[32]) const;

  ScalarModOrder operator+(const ScalarModOrder& other) const;
  ScalarModOrder operator-(const ScalarModOrder& other) const;
  ScalarModOrder operator*(const ScalarModOrder& other) const;
  ScalarModOrder negated() const;
  // -x when negate is true, x otherwise, without a branch on negate.
  ScalarModOrder negatedIf(bool negate) const;
  // x^(l-2): the inverse, and 0 for 0.
  ScalarModOrder inverse() const;
  bool isZero() const;
  bool operator==(const ScalarModOrder& other) const;

  // Overwrites the value (for secrets going out of scope).
  void wipe();

 private:
  uint64_t limb_[4] = {0, 0, 0, 0};
};

}  // namespace qv
