/*
 * Converts field elements between 32 little-endian bytes and five 51-bit limbs.
 */
#include "pkgfile/field25519.h"

#include "base/byte_order.h"

namespace qv::field25519 {

void fromBytes(FieldElement& r, const uint8_t in[32]) {
  // Limb i starts at bit 51i: limb 1 at bit 51, which is byte 6, bit 3. Limb 4 loads from byte 24,
  // not 25, to stay within the 32 bytes.
  r.limb[0] = loadLe64(in) & kLimbMask;
  r.limb[1] = (loadLe64(in + 6) >> 3) & kLimbMask;
  r.limb[2] = (loadLe64(in + 12) >> 6) & kLimbMask;
  r.limb[3] = (loadLe64(in + 19) >> 1) & kLimbMask;
  r.limb[4] = (loadLe64(in + 24) >> 12) & kLimbMask;
  // Bit 255 counts too: 2^255 = 19 (mod p).
  r.limb[0] += 19 * static_cast<uint64_t>(in[31] >> 7);
}

void toBytes(uint8_t out[32], const FieldElement& a) {
  // Packing with OR needs limbs below 2^51, so that neighbours do not overlap.
  const FieldElement c = canonical(a);
  const uint64_t* h = c.limb;
  storeLe64(out, h[0] | (h[1] << 51));
  storeLe64(out + 8, (h[1] >> 13) | (h[2] << 38));
  storeLe64(out + 16, (h[2] >> 26) | (h[3] << 25));
  storeLe64(out + 24, (h[3] >> 39) | (h[4] << 12));
}

}  // namespace qv::field25519
