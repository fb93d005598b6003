#pragma once
// Inputs the curve tests share: random bytes, clamped scalars, points on the
// curve, the test key.
#include <random>
#include <vector>

#include "curve_reference.h"
#include "pkgfile/field25519.h"

namespace qv::test {

Bytes32 randomBytes(std::mt19937_64& rng);
// As X25519 clamps: low three bits cleared, bit 255 cleared, bit 254 set.
Bytes32 clamped(Bytes32 k);
FieldElement decodeField(const Bytes32& bytes);
// True when u (mod p) is the x-coordinate of a point on the curve, not the twist.
bool onCurve(const Bytes32& u);
// Random u-coordinates below 2^255 of points on the curve.
std::vector<Bytes32> curvePoints(std::mt19937_64& rng, size_t count);
// The u of tests/keys/test-public.key.
Bytes32 testPublicKey();

}  // namespace qv::test
