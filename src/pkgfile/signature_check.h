#pragma once
// The curve check of a package signature, after the reader has compared the
// stored digest: W = [e]B + [s]Q on Curve25519, accepted when the first 16
// bytes of SignatureHash(u(W)) equal r.
#include <cstddef>
#include <cstddef>
#include <cstdint>

namespace qv {

constexpr size_t kSignatureSize = 68;  // d (20), r (16), s (32)
constexpr size_t kSignatureCommitmentOffset = 20;  // r
constexpr size_t kSignatureResponseOffset = 36;    // s, 256 bits little-endian

// digest: the finished SHA-1 digest D of the signed bytes; signature: the 68
// bytes of the signature part; publicKey: little-endian u of Q.
bool checkSignatureEquation(const uint8_t digest[20], const uint8_t signature[kSignatureSize],
                            const uint8_t publicKey[32]);

// The two halves of the equation, shared with the signer. challenge: e as
// 32 little-endian bytes, SignatureHash(digest) with r folded into bytes 8 to
// 23, the low three bits cleared, bit 255 cleared and bit 254 set.
void signatureChallenge(const uint8_t digest[20], const uint8_t commitment[16],
                        uint8_t challenge[32]);
// r: the first 16 bytes of SignatureHash of the 32-byte encoding of u(W).
void signatureCommitment(const uint8_t encodedU[32], uint8_t commitment[16]);

}  // namespace qv
