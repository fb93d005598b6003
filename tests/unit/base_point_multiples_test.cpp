/*
 * Checks the constants and the precomputed table of odd multiples of the base point B against
 * values obtained another way. The constants must satisfy their defining equations in the field.
 * Each table entry is mapped back to Montgomery coordinates and compared with the answer of the
 * Python model, which gets all its requests in one batch before the entries are walked in the same
 * order.
 */
#include "pkgfile/base_point_multiples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "curve_reference.h"
#include "test_support.h"

namespace qv {
namespace {

namespace fe = field25519;
namespace ed = edwards25519;
using test::Bytes32;
using test::hex32;

Bytes32 encode(const FieldElement& a) {
  Bytes32 out;
  fe::toBytes(out.data(), a);
  return out;
}

// One field value can have several limb forms, so the limbs themselves are compared with the
// reduced form.
bool isCanonical(const FieldElement& a) {
  const FieldElement c = fe::canonical(a);
  for (int i = 0; i < 5; ++i)
    if (c.limb[i] != a.limb[i]) return false;
  return true;
}

TEST(BasePointMultiples, CurveConstants) {
  FieldElement r, expected;
  fe::square(r, ed::kMontgomeryScale);
  fe::negate(expected, fe::fromSmall(486664));
  EXPECT_TRUE(fe::equal(r, expected)) << "c^2 = -486664";
  // The square is the same for c and -c; parity settles which root is stored, as negating a
  // nonzero element flips it.
  EXPECT_FALSE(fe::isOdd(ed::kMontgomeryScale));
  fe::mulSmall(r, ed::kD, 121666);
  fe::negate(expected, fe::fromSmall(121665));
  EXPECT_TRUE(fe::equal(r, expected)) << "d = -121665/121666";
  fe::add(r, ed::kD, ed::kD);
  EXPECT_TRUE(fe::equal(r, ed::kD2));
}

// Every entry re-derived by the Python model: [2i + 1]B on the Montgomery
// curve, affine, mapped back from the entry by y = ((y + x) + (y - x)) / 2,
// x = ((y + x) - (y - x)) / 2, u = (1 + y) / (1 - y), v = c u / x.
TEST(BasePointMultiples, EntriesAreTheOddMultiplesOfB) {
  std::vector<std::string> requests;
  for (size_t i = 0; i < ed::kBaseOddMultipleCount; ++i) {
    Bytes32 k{};
    // The scalar goes in the lowest byte, so 2i + 1 must stay below 256: entry 3 asks for [7]B.
    k[0] = static_cast<uint8_t>(2 * i + 1);
    requests.push_back("point " + hex32(k));
  }
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), ed::kBaseOddMultipleCount);
  FieldElement half;
  fe::invert(half, fe::fromSmall(2));
  for (size_t i = 0; i < ed::kBaseOddMultipleCount; ++i) {
    const NielsPoint& entry = ed::kBaseOddMultiples[i];
    EXPECT_TRUE(isCanonical(entry.yPlusX) && isCanonical(entry.yMinusX) && isCanonical(entry.xy2d)) << i;
    FieldElement x, y, t, u, v, inverse, xy2d;
    fe::add(t, entry.yPlusX, entry.yMinusX);
    fe::mul(y, t, half);
    fe::sub(t, entry.yPlusX, entry.yMinusX);
    fe::mul(x, t, half);
    fe::add(t, fe::fromSmall(1), y);
    FieldElement oneMinusY;
    fe::sub(oneMinusY, fe::fromSmall(1), y);
    // Needs y other than 1, and the inversion below needs x other than 0; the identity would break
    // both.
    fe::invert(inverse, oneMinusY);
    fe::mul(u, t, inverse);
    fe::mul(t, ed::kMontgomeryScale, u);
    fe::invert(inverse, x);
    fe::mul(v, t, inverse);
    const auto expect = test::words(answers[i]);
    ASSERT_EQ(expect.size(), 2u) << answers[i];
    EXPECT_EQ(hex32(encode(u)), expect[0]) << "u of [" << 2 * i + 1 << "]B";
    // A point and its negative share u, so only v exposes an entry with the wrong sign.
    EXPECT_EQ(hex32(encode(v)), expect[1]) << "y of [" << 2 * i + 1 << "]B";
    fe::mul(t, x, y);
    // The mapping above never reads the third field, so 2dxy is recomputed from x and y.
    fe::mul(xy2d, t, ed::kD2);
    EXPECT_TRUE(fe::equal(xy2d, entry.xy2d)) << i;
  }
}

}  // namespace
}  // namespace qv
