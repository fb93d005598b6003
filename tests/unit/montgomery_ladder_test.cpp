#include "pkgfile/montgomery_ladder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "curve_test_values.h"

namespace qv {
namespace {

namespace fe = field25519;
using test::Bytes32;
using test::clamped;
using test::fromDecimal;
using test::fromHex32;
using test::hex32;
using test::onCurve;
using test::randomBytes;

Bytes32 ladderU(const Bytes32& k, const Bytes32& u) {
  XPoint kP, k1P;
  curve25519::ladder(kP, k1P, k.data(), test::decodeField(u));
  Bytes32 out;
  curve25519::encodeU(out.data(), kP);
  return out;
}

// The single-scalar ladder against OpenSSL's X25519, for points on the curve
// and on the twist (X25519 clamps k and ignores bit 255 of u).
TEST(MontgomeryLadder, AgreesWithOpensslX25519) {
  std::mt19937_64 rng(1);
  std::vector<Bytes32> scalars = {randomBytes(rng), randomBytes(rng), randomBytes(rng), Bytes32{},
                                  fromHex32(std::string(64, 'f'))};
  // The last u is 2^255 - 1 once bit 255 is dropped: at least p, so reduced.
  std::vector<Bytes32> us = {fromDecimal("9"), randomBytes(rng), randomBytes(rng), randomBytes(rng),
                             fromHex32(std::string(64, 'f'))};
  size_t twist = 0;
  for (const auto& u : us) twist += onCurve(u) ? 0 : 1;
  ASSERT_GT(twist, 0u);
  ASSERT_LT(twist, us.size() - 1);  // u = 9 is on the curve, and at least one more
  for (size_t i = 0; i < scalars.size(); ++i) {
    for (size_t j = 0; j < us.size(); ++j) {
      Bytes32 u = us[j];
      u[31] &= 127;
      Bytes32 expected;
      ASSERT_TRUE(test::opensslX25519(scalars[i], u, expected)) << hex32(scalars[i]) << " " << hex32(u);
      EXPECT_EQ(hex32(ladderU(clamped(scalars[i]), u)), hex32(expected))
          << "k " << hex32(scalars[i]) << " u " << hex32(u) << (onCurve(u) ? " (curve)" : " (twist)");
    }
  }
}

TEST(MontgomeryLadder, BaseYIsTheEvenRoot) {
  FieldElement y;
  ASSERT_TRUE(curve25519::evenY(y, fe::fromSmall(9)));
  EXPECT_TRUE(fe::equal(y, curve25519::baseY()));
  EXPECT_FALSE(fe::isOdd(curve25519::baseY()));
  FieldElement y2;
  fe::square(y2, curve25519::baseY());
  EXPECT_TRUE(fe::equal(y2, fe::fromSmall(39420360)));
}

}  // namespace
}  // namespace qv
