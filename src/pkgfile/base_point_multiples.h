#pragma once
// The odd multiples [1]B, [3]B, ..., [127]B of the base point B = (9, even y)
// in the Edwards form, affine, derived at compile time: the table of the
// signature check's width-8 signed digits of e.
#include <array>
#include <cstddef>

#include "pkgfile/edwards_point.h"

namespace qv::edwards25519 {

constexpr int kBaseDigitWidth = 8;
constexpr size_t kBaseOddMultipleCount = size_t{1} << (kBaseDigitWidth - 2);

// Entry i is [2i + 1]B.
extern const std::array<NielsPoint, kBaseOddMultipleCount> kBaseOddMultiples;

}  // namespace qv::edwards25519
