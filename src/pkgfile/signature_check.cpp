/*
 * Decides whether a signature fits a digest and a public key. The digest and the signature's
 * 16-byte commitment give the challenge, twoScalarU turns challenge, response and key into an
 * encoded u, and hashing that must reproduce the commitment. The digest stored in the signature's
 * first 20 bytes is not read here, so comparing it is left to the caller.
 */
#include "pkgfile/signature_check.h"

#include <cstring>

#include "pkgfile/signature_hash.h"
#include "pkgfile/two_scalar_multiple.h"

namespace qv {

namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kCommitmentSize = 16;
constexpr size_t kResponseSize = 32;
static_assert(kDigestSize == kSignatureCommitmentOffset);
static_assert(kSignatureCommitmentOffset + kCommitmentSize == kSignatureResponseOffset);
static_assert(kSignatureResponseOffset + kResponseSize == kSignatureSize);

}  // namespace

void signatureChallenge(const uint8_t digest[20], const uint8_t commitment[16],
                        uint8_t challenge[32]) {
  SignatureHash::Digest h = SignatureHash::of(digest, kDigestSize);
  // Touches h[8] to h[23] only, so the bits fixed below in h[0] and h[31] never depend on the
  // commitment.
  for (size_t i = 0; i < kCommitmentSize; ++i) h[8 + i] ^= commitment[i];
  // A multiple of 8 with bit 254 set and bit 255 clear.
  h[0] &= 0xF8;
  h[31] = static_cast<uint8_t>((h[31] & 0x7F) | 0x40);
  std::memcpy(challenge, h.data(), h.size());
}

void signatureCommitment(const uint8_t encodedU[32], uint8_t commitment[16]) {
  SignatureHash::Digest h = SignatureHash::of(encodedU, 32);
  std::memcpy(commitment, h.data(), kCommitmentSize);
}

bool checkSignatureEquation(const uint8_t digest[20], const uint8_t signature[kSignatureSize],
                            const uint8_t publicKey[32]) {
  const uint8_t* commitment = signature + kSignatureCommitmentOffset;
  uint8_t challenge[32];
  signatureChallenge(digest, commitment, challenge);
  uint8_t encodedW[32];
  // A refused key leaves encodedW unwritten, so it must not be hashed.
  if (!curve25519::twoScalarU(encodedW, challenge, signature + kSignatureResponseOffset, publicKey))
    return false;
  uint8_t expected[kCommitmentSize];
  signatureCommitment(encodedW, expected);
  // Everything compared is public; no need for a constant-time compare.
  return std::memcmp(expected, commitment, kCommitmentSize) == 0;
}

}  // namespace qv
