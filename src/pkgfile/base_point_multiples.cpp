/*
 * Builds the table of odd multiples of the base point at compile time: it maps the point to
 * Edwards form, doubles it once, then adds that double again and again, storing each multiple in
 * affine form.
 */
#include "pkgfile/base_point_multiples.h"

#include "pkgfile/montgomery_ladder.h"

namespace qv::edwards25519 {

namespace {

// B in the Edwards form: x = c 9 / yB, y = (9 - 1) / (9 + 1), yB the even
// root of 9^3 + 486662 * 9^2 + 9; then [2i + 1]B = [2i - 1]B + 2B.
constexpr std::array<NielsPoint, kBaseOddMultipleCount> deriveBaseOddMultiples() {
  using namespace field25519;
  FieldElement montgomeryY{}, inverse{}, x{}, y{}, t{};
  evenSquareRoot(montgomeryY, fromSmall(kBaseU * kBaseU * kBaseU + kMontgomeryA * kBaseU * kBaseU + kBaseU));
  invert(inverse, montgomeryY);
  mul(x, kMontgomeryScale, inverse);
  mulSmall(x, x, kBaseU);
  invert(inverse, fromSmall(kBaseU + 1));
  mulSmall(y, inverse, kBaseU - 1);
  mul(t, x, y);
  ExtendedPoint multiple{x, y, fromSmall(1), t};

  CompletedPoint sum{};
  doubling(sum, {x, y, fromSmall(1)});
  ExtendedPoint twice{};
  toExtended(twice, sum);
  CachedPoint twiceCached{};
  toCached(twiceCached, twice);

  std::array<NielsPoint, kBaseOddMultipleCount> table{};
  // Entry 0 is B, entry 1 is [3]B, entry 63 is [127]B; the sum after the last entry is not stored.
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = toNiels(multiple);
    addCached(sum, multiple, twiceCached, false);
    toExtended(multiple, sum);
  }
  return table;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage.
constexpr std::array<NielsPoint, kBaseOddMultipleCount> kBaseOddMultiples = deriveBaseOddMultiples();

}  // namespace qv::edwards25519
