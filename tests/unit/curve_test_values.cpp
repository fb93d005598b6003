/*
 * Makes inputs for the curve tests from a generator the caller owns, so the same seed and order of
 * calls give the same values.
 */
#include "curve_test_values.h"

#include <string>

#include "pkgfile/montgomery_ladder.h"
#include "test_support.h"

namespace qv::test {

Bytes32 randomBytes(std::mt19937_64& rng) {
  Bytes32 v;
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

Bytes32 clamped(Bytes32 k) {
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

FieldElement decodeField(const Bytes32& bytes) {
  FieldElement a;
  field25519::fromBytes(a, bytes.data());
  return a;
}

bool onCurve(const Bytes32& u) {
  FieldElement y;
  return curve25519::evenY(y, decodeField(u));
}

std::vector<Bytes32> curvePoints(std::mt19937_64& rng, size_t count) {
  std::vector<Bytes32> points;
  // Draws until enough candidates pass onCurve; rejected ones also advance the generator.
  while (points.size() < count) {
    Bytes32 u = randomBytes(rng);
    u[31] &= 127;
    if (onCurve(u)) points.push_back(u);
  }
  return points;
}

Bytes32 testPublicKey() {
  auto bytes = readFile(sourcePath("tests/keys/test-public.key"));
  std::string all(bytes.begin(), bytes.end());
  // Takes the 64 hex digits on the line after the last '#'. Without a '#', at is npos and at + 1
  // wraps to 0, the start of the file.
  size_t at = all.find('\n', all.rfind("#"));
  return fromHex32(all.substr(at + 1, 64));
}

}  // namespace qv::test
