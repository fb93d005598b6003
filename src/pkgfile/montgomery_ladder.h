#pragma once
// x-coordinate arithmetic on Curve25519, y^2 = x^3 + 486662 x^2 + x over
// GF(2^255 - 19): points by their projective x, and Montgomery's
// single-scalar ladder (what the signer uses for [k]B).
#include <cstdint>

#include "pkgfile/field25519.h"

namespace qv {

constexpr uint32_t kMontgomeryA = 486662;
constexpr uint32_t kBaseU = 9;

// A point by its projective x-coordinate X/Z; (1 : 0) is the point at infinity.
struct XPoint {
  FieldElement x;
  FieldElement z;
};

namespace curve25519 {

XPoint infinity();
XPoint affine(const FieldElement& u);
// X/Z reduced below p; the point at infinity gives 0 (32 zero bytes).
void encodeU(uint8_t out[32], const XPoint& p);

// The even y of the base point B (u = 9).
const FieldElement& baseY();
// The even square root of u^3 + 486662 u^2 + u; false when u is not the
// x-coordinate of a point on the curve (it lies on the twist).
bool evenY(FieldElement& y, const FieldElement& u);

// [k]P and [k+1]P for the point P with x-coordinate u, over all 256 bits of
// the little-endian k (callers clamp as they need). u may also lie on the twist.
void ladder(XPoint& kP, XPoint& k1P, const uint8_t k[32], const FieldElement& u);

}  // namespace curve25519
}  // namespace qv
