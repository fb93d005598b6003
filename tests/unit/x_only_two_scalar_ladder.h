#pragma once
// The earlier signature arithmetic: u([e]B + [s]Q) by a two-scalar ladder on
// x-coordinates (Montgomery's differential additions with the differences B,
// Q, Q + B and Q - B). The tests run it beside curve25519::twoScalarU, which
// must give the same answer and refuse the same keys on every input.
#include <cstdint>

#include "pkgfile/montgomery_ladder.h"

namespace qv::test {

// u([e]B + [s]Q) with B = (9, even y), Q = (u from publicKey mod p, even y),
// e and s little-endian, all 256 bits used. False, with out untouched, for a
// public key the ladder cannot use: u not on the curve, Q = +-B, or one of
// Q, Q + B, Q - B of x-coordinate 0.
bool xOnlyTwoScalarU(uint8_t out[32], const uint8_t e[32], const uint8_t s[32],
                     const uint8_t publicKey[32]);

}  // namespace qv::test
