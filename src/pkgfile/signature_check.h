#pragma once
// The curve check of a package signature, after the reader has compared the
// stored digest: W = [e]B + [s]Q on Curve25519, accepted when the first 16
// bytes of SignatureHash(u(W)) equal r.
#include <cstdint>

namespace qv {

constexpr size_t kSignatureSize = 68;  // d (20), r (16), s (32)

// digest: the finished SHA-1 digest D of the signed bytes; signature: the 68
// bytes of the signature part; publicKey: little-endian u of Q.
bool checkSignatureEquation(const uint8_t digest[20], const uint8_t signature[kSignatureSize],
                            const uint8_t publicKey[32]);

}  // namespace qv
