#pragma once
// u([e]B + [s]Q) for the signature check, computed in the Edwards form of
// Curve25519 with signed digits of both scalars over one chain of doublings.
// It runs in variable time: everything it handles (the public key, the
// signature, the digest) is public.
#include <cstdint>

namespace qv::curve25519 {

// u([e]B + [s]Q) with B = (9, even y), Q = (u from publicKey mod p, even y),
// e and s little-endian, all 256 bits used; the point at infinity gives 32
// zero bytes. False, with out untouched, for a public key that is refused:
// u not on the curve (on the twist, or u = 0), Q = +-B (u = 9), or one of
// Q + B, Q - B the point of order two (u = 1/9).
bool twoScalarU(uint8_t out[32], const uint8_t e[32], const uint8_t s[32],
                const uint8_t publicKey[32]);

}  // namespace qv::curve25519
