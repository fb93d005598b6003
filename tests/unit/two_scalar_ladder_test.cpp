#include "pkgfile/two_scalar_ladder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "package_signer.h"
#include "scalar_mod_order.h"
#include "test_support.h"

namespace qv {
namespace {

namespace fe = field25519;
using test::Bytes32;
using test::fromDecimal;
using test::fromHex32;
using test::hex32;

const char kP[] = "57896044618658097711785492504343953926634992332820282019728792003956564819949";
const char kOrder[] = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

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

FieldElement decode(const Bytes32& bytes) {
  FieldElement a;
  fe::fromBytes(a, bytes.data());
  return a;
}

Bytes32 ladderU(const Bytes32& k, const Bytes32& u) {
  XPoint kP, k1P;
  curve25519::ladder(kP, k1P, k.data(), decode(u));
  Bytes32 out;
  curve25519::encodeU(out.data(), kP);
  return out;
}

bool onCurve(const Bytes32& u) {
  FieldElement y;
  return curve25519::evenY(y, decode(u));
}

// Random u-coordinates of points on the curve (not the twist).
std::vector<Bytes32> curvePoints(std::mt19937_64& rng, size_t count) {
  std::vector<Bytes32> points;
  while (points.size() < count) {
    Bytes32 u = randomBytes(rng);
    u[31] &= 127;
    if (onCurve(u)) points.push_back(u);
  }
  return points;
}

Bytes32 testPublicKey() {
  auto bytes = test::readFile(test::sourcePath("tests/keys/test-public.key"));
  std::string all(bytes.begin(), bytes.end());
  size_t at = all.find('\n', all.rfind("#"));
  return fromHex32(all.substr(at + 1, 64));
}

// The single-scalar ladder against OpenSSL's X25519, for points on the curve
// and on the twist (X25519 clamps k and ignores bit 255 of u).
TEST(TwoScalarLadder, SingleScalarLadderAgreesWithOpensslX25519) {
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

// With one scalar zero, the two-scalar ladder is a single multiplication:
// [e]B + [0]Q = X25519(k, 9) and [0]B + [s]Q = X25519(k, u(Q)).
TEST(TwoScalarLadder, OneScalarZeroAgreesWithOpensslX25519) {
  std::mt19937_64 rng(2);
  std::vector<Bytes32> keys = curvePoints(rng, 3);
  keys.push_back(testPublicKey());
  const Bytes32 zero{};
  for (size_t i = 0; i < keys.size(); ++i) {
    const Bytes32 k = randomBytes(rng);
    Bytes32 expected, out;
    ASSERT_TRUE(test::opensslX25519(k, fromDecimal("9"), expected));
    ASSERT_TRUE(curve25519::twoScalarU(out.data(), clamped(k).data(), zero.data(), keys[i].data()));
    EXPECT_EQ(hex32(out), hex32(expected)) << "[e]B with key " << hex32(keys[i]);
    ASSERT_TRUE(test::opensslX25519(k, keys[i], expected));
    ASSERT_TRUE(curve25519::twoScalarU(out.data(), zero.data(), clamped(k).data(), keys[i].data()));
    EXPECT_EQ(hex32(out), hex32(expected)) << "[s]Q with key " << hex32(keys[i]);
  }
}

// Both scalars at once against the affine formulas of the Python model,
// including scalars at and past the group order and with their top bits set,
// and a public point of order 4 (u = 1).
TEST(TwoScalarLadder, TwoScalarsAgreeWithReferenceModel) {
  std::mt19937_64 rng(3);
  std::vector<Bytes32> keys = curvePoints(rng, 2);
  keys.push_back(testPublicKey());
  keys.push_back(fromDecimal("1"));
  // A non-canonical key: u + p reads as the same point.
  Bytes32 plusP = fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819957");
  keys.push_back(plusP);  // 8 + p
  const Bytes32 all = fromHex32(std::string(64, 'f'));
  Bytes32 bit255{}, bit254{};
  bit255[31] = 0x80;
  bit254[31] = 0x40;
  const Bytes32 r1 = randomBytes(rng), r2 = randomBytes(rng);
  struct {
    Bytes32 e, s;
  } pairs[] = {
      {r1, r2},
      {clamped(r1), r2},
      {r2, Bytes32{}},
      {Bytes32{}, r1},
      {r1, fromDecimal("1")},
      {fromDecimal("1"), fromDecimal("1")},
      {fromDecimal("2"), fromDecimal("3")},
      {all, all},
      {bit254, bit255},
      {r1, fromDecimal(kOrder)},
      {r2, fromDecimal("7237005577332262213973186563042994240857116359379907606001950938285454250990")},
      {r1, r1},
      {fromDecimal(kP), all},
  };
  std::vector<std::string> requests;
  for (const auto& key : keys)
    for (const auto& p : pairs) requests.push_back("combo " + hex32(p.e) + " " + hex32(p.s) + " " + hex32(key));
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), requests.size());
  size_t at = 0;
  for (const auto& key : keys) {
    for (const auto& p : pairs) {
      Bytes32 out;
      ASSERT_NE(answers[at], "twist");
      ASSERT_TRUE(curve25519::twoScalarU(out.data(), p.e.data(), p.s.data(), key.data())) << hex32(key);
      EXPECT_EQ(hex32(out), answers[at]) << "e " << hex32(p.e) << " s " << hex32(p.s) << " key " << hex32(key);
      ++at;
    }
  }
}

// Results at infinity encode as 32 zero bytes: W = [l - x']B + [1]Q with
// Q = [x']B, and the trivial [0]B + [0]Q and [l]B + [l]Q.
TEST(TwoScalarLadder, InfinityEncodesAsZeros) {
  test::TempDir dir;
  PrivateKey key;
  std::string error;
  ASSERT_TRUE(readPrivateKeyFile(test::testPrivateKey(dir), key, error)) << error;
  std::array<uint8_t, 32> u, y;
  ASSERT_TRUE(derivePublicPoint(key, u, y));
  ScalarModOrder x;
  ASSERT_TRUE(ScalarModOrder::fromCanonicalBytes(key.scalar.data(), x));
  // Q takes the even y: Q = [x]B or -[x]B.
  ScalarModOrder adjusted = (y[0] & 1) ? x.negated() : x;
  Bytes32 e;
  adjusted.negated().toBytes(e.data());
  const Bytes32 zero{};
  struct {
    Bytes32 e, s;
  } cases[] = {{e, fromDecimal("1")}, {zero, zero}, {fromDecimal(kOrder), fromDecimal(kOrder)}};
  for (const auto& c : cases) {
    Bytes32 out;
    out.fill(0xAA);
    ASSERT_TRUE(curve25519::twoScalarU(out.data(), c.e.data(), c.s.data(), u.data()));
    EXPECT_EQ(out, zero) << hex32(c.e) << " " << hex32(c.s);
  }
}

// With Q = [x']B known, [e]B + [s]Q = [e + s x' mod l]B, which the single
// ladder (checked against OpenSSL above) computes. That makes many cases
// cheap: every periodic pattern of four bit pairs, which walks the ladder's
// choice of missing corner through all its transitions, and random pairs.
TEST(TwoScalarLadder, AgreesWithSingleLadderOnStructuredScalars) {
  test::TempDir dir;
  PrivateKey key;
  std::string error;
  ASSERT_TRUE(readPrivateKeyFile(test::testPrivateKey(dir), key, error)) << error;
  std::array<uint8_t, 32> u, y;
  ASSERT_TRUE(derivePublicPoint(key, u, y));
  ScalarModOrder x;
  ASSERT_TRUE(ScalarModOrder::fromCanonicalBytes(key.scalar.data(), x));
  const ScalarModOrder adjusted = (y[0] & 1) ? x.negated() : x;

  std::vector<std::pair<Bytes32, Bytes32>> cases;
  for (uint32_t pattern = 0; pattern < 256; ++pattern) {
    Bytes32 e{}, s{};
    for (int bit = 0; bit < 256; ++bit) {
      const uint32_t pair = (pattern >> (2 * (bit % 4))) & 3;
      e[bit / 8] = static_cast<uint8_t>(e[bit / 8] | ((pair >> 1) << (bit % 8)));
      s[bit / 8] = static_cast<uint8_t>(s[bit / 8] | ((pair & 1) << (bit % 8)));
    }
    cases.emplace_back(e, s);
  }
  std::mt19937_64 rng(6);
  for (int i = 0; i < 200; ++i) {
    Bytes32 e = randomBytes(rng), s = randomBytes(rng);
    // Sparse and dense variants: long runs of one pair stress the look-ahead.
    if (i % 4 == 1)
      for (size_t b = 0; b < 32; ++b) e[b] &= static_cast<uint8_t>(rng()), s[b] &= static_cast<uint8_t>(rng());
    if (i % 4 == 2)
      for (size_t b = 0; b < 32; ++b) e[b] |= static_cast<uint8_t>(rng()), s[b] |= static_cast<uint8_t>(rng());
    cases.emplace_back(e, s);
  }
  for (const auto& [e, s] : cases) {
    const ScalarModOrder combined = ScalarModOrder::fromBytesReduced(e.data(), e.size()) +
                                    ScalarModOrder::fromBytesReduced(s.data(), s.size()) * adjusted;
    Bytes32 k;
    combined.toBytes(k.data());
    Bytes32 out;
    ASSERT_TRUE(curve25519::twoScalarU(out.data(), e.data(), s.data(), u.data()));
    ASSERT_EQ(hex32(out), hex32(ladderU(k, fromDecimal("9")))) << "e " << hex32(e) << " s " << hex32(s);
  }
}

// Keys the ladder cannot use: a clean false and no output, never a crash.
TEST(TwoScalarLadder, UnusablePublicKeysAreRefused) {
  struct {
    const char* name;
    Bytes32 u;
  } cases[] = {
      {"u = 0, the point of order 2", fromDecimal("0")},
      {"u = p, which is 0", fromDecimal(kP)},
      {"u = 9, Q = B", fromDecimal("9")},
      {"u = p + 9, Q = B", fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819958")},
      {"u = 1/9, Q - B of order 2", fromHex32("12c7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711c47")},
      {"u = 2, on the twist", fromDecimal("2")},
      {"u = p - 1, on the twist",
       fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819948")},
  };
  std::mt19937_64 rng(4);
  const Bytes32 e = clamped(randomBytes(rng)), s = randomBytes(rng);
  for (const auto& c : cases) {
    Bytes32 out;
    out.fill(0xAA);
    EXPECT_FALSE(curve25519::twoScalarU(out.data(), e.data(), s.data(), c.u.data())) << c.name;
    EXPECT_EQ(out[0], 0xAA) << c.name;
  }
}

TEST(TwoScalarLadder, BaseYIsTheEvenRoot) {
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
