#include "pkgfile/two_scalar_multiple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "curve_test_values.h"
#include "package_signer.h"
#include "pkgfile/montgomery_ladder.h"
#include "scalar_mod_order.h"
#include "test_support.h"
#include "x_only_two_scalar_ladder.h"

namespace qv {
namespace {

using test::Bytes32;
using test::clamped;
using test::curvePoints;
using test::fromDecimal;
using test::fromHex32;
using test::hex32;
using test::randomBytes;
using test::testPublicKey;

const char kP[] = "57896044618658097711785492504343953926634992332820282019728792003956564819949";
const char kOrder[] = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

Bytes32 ladderU(const Bytes32& k, const Bytes32& u) {
  XPoint kP, k1P;
  curve25519::ladder(kP, k1P, k.data(), test::decodeField(u));
  Bytes32 out;
  curve25519::encodeU(out.data(), kP);
  return out;
}

// The u of every point of order 2, 4 or 8 on the curve that is not (0, 0):
// [l]P for random points P (the curve's order is 8l), by the Python model.
std::vector<Bytes32> smallOrderKeys() {
  std::mt19937_64 rng(8);
  std::vector<std::string> requests;
  for (const auto& u : curvePoints(rng, 24))
    requests.push_back("combo " + hex32(Bytes32{}) + " " + hex32(fromDecimal(kOrder)) + " " + hex32(u));
  std::set<std::string> found;
  for (const auto& answer : test::askCurveReference(requests))
    if (answer != hex32(Bytes32{})) found.insert(answer);
  std::vector<Bytes32> keys;
  for (const auto& u : found) keys.push_back(fromHex32(u));
  return keys;
}

// With one scalar zero, the combination is a single multiplication:
// [e]B + [0]Q = X25519(k, 9) and [0]B + [s]Q = X25519(k, u(Q)).
TEST(TwoScalarMultiple, OneScalarZeroAgreesWithOpensslX25519) {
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
// and public points of order 4 (u = 1) and 8.
TEST(TwoScalarMultiple, TwoScalarsAgreeWithReferenceModel) {
  std::mt19937_64 rng(3);
  std::vector<Bytes32> keys = curvePoints(rng, 2);
  keys.push_back(testPublicKey());
  const std::vector<Bytes32> smallOrder = smallOrderKeys();
  ASSERT_EQ(smallOrder.size(), 3u) << "u = 1 and the two u of the points of order 8";
  EXPECT_NE(std::find(smallOrder.begin(), smallOrder.end(), fromDecimal("1")), smallOrder.end());
  keys.insert(keys.end(), smallOrder.begin(), smallOrder.end());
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
      {Bytes32{}, fromDecimal("2")},  // (0, 0) with the key of order 4
      {fromDecimal(kOrder), fromDecimal("4")},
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
TEST(TwoScalarMultiple, InfinityEncodesAsZeros) {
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
// cheap: every periodic pattern of four bit pairs (which walked the x-only
// ladder's choice of missing corner through all its transitions, and the
// signed digits through their carries), and random pairs.
TEST(TwoScalarMultiple, AgreesWithSingleLadderOnStructuredScalars) {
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

// Refused keys: a clean false and no output, never a crash.
TEST(TwoScalarMultiple, UnusablePublicKeysAreRefused) {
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

// The Edwards computation beside the x-only ladder it replaced: the same
// refusals and the same bytes on every input. Keys: refused ones and their
// neighbours, non-canonical encodings, the points of small order, the test
// key, random points (most of them with a part of small order) and random
// bytes (half of them on the twist). Scalars: 0, small values, multiples of
// l and of 8l and their neighbours, powers of two, every bit set, bit
// patterns, each paired with each; then the structured patterns and random
// pairs.
TEST(TwoScalarMultiple, SameAsXOnlyLadderEverywhere) {
  std::mt19937_64 rng(9);
  std::vector<Bytes32> keys = {
      fromDecimal("0"), fromDecimal(kP), fromDecimal("9"),
      fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819958"),  // p + 9
      fromHex32("12c7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711c47"),                 // 1/9
      fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819948"),  // -1
      fromDecimal("1"), fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819950"),
      fromDecimal("2"), fromDecimal("8"), fromDecimal("10"), fromHex32(std::string(64, 'f')),
  };
  Bytes32 oneNinthPlusP = keys[4];
  {
    const Bytes32 p = fromDecimal(kP);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      const unsigned sum = oneNinthPlusP[i] + p[i] + carry;
      oneNinthPlusP[i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  keys.push_back(oneNinthPlusP);
  const Bytes32 testKey = testPublicKey();
  keys.push_back(testKey);
  Bytes32 testKeyBit255 = testKey;
  testKeyBit255[31] |= 0x80;
  keys.push_back(testKeyBit255);
  for (const auto& u : smallOrderKeys()) keys.push_back(u);
  for (const auto& u : curvePoints(rng, 12)) keys.push_back(u);
  for (int i = 0; i < 6; ++i) keys.push_back(randomBytes(rng));

  const Bytes32 order = fromDecimal(kOrder);
  const Bytes32 all = fromHex32(std::string(64, 'f'));
  Bytes32 bit254{}, bit255{}, below255 = all;
  bit254[31] = 0x40;
  bit255[31] = 0x80;
  below255[31] = 0x7f;
  Bytes32 fives, as;
  fives.fill(0x55);
  as.fill(0xaa);
  const std::vector<Bytes32> scalars = {
      Bytes32{}, fromDecimal("1"), fromDecimal("2"), fromDecimal("3"), fromDecimal("4"), fromDecimal("8"),
      fromDecimal("7237005577332262213973186563042994240857116359379907606001950938285454250988"),  // l - 1
      order,
      fromDecimal("7237005577332262213973186563042994240857116359379907606001950938285454250990"),  // l + 1
      fromDecimal("14474011154664524427946373126085988481714232718759815212003901876570908501978"),  // 2l
      fromDecimal("28948022309329048855892746252171976963428465437519630424007803753141817003956"),  // 4l
      fromDecimal("57896044618658097711785492504343953926856930875039260848015607506283634007911"),  // 8l - 1
      fromDecimal("57896044618658097711785492504343953926856930875039260848015607506283634007912"),  // 8l
      fromDecimal("57896044618658097711785492504343953926856930875039260848015607506283634007913"),  // 8l + 1
      fromDecimal(kP), bit254, bit255, below255, all, fives, as, randomBytes(rng), clamped(randomBytes(rng)),
  };

  std::vector<std::string> mismatches;
  size_t compared = 0, refused = 0;
  auto compare = [&](const Bytes32& e, const Bytes32& s, const Bytes32& key) {
    Bytes32 ours, theirs;
    ours.fill(0xAA);
    theirs.fill(0xAA);
    const bool ourAnswer = curve25519::twoScalarU(ours.data(), e.data(), s.data(), key.data());
    const bool theirAnswer = test::xOnlyTwoScalarU(theirs.data(), e.data(), s.data(), key.data());
    ++compared;
    refused += theirAnswer ? 0 : 1;
    if (ourAnswer != theirAnswer || ours != theirs)
      mismatches.push_back("e " + hex32(e) + " s " + hex32(s) + " key " + hex32(key) + ": " +
                           (ourAnswer ? hex32(ours) : "refused") + " against " +
                           (theirAnswer ? hex32(theirs) : "refused"));
  };
  for (const auto& key : keys)
    for (const auto& e : scalars)
      for (const auto& s : scalars) compare(e, s, key);
  for (uint32_t pattern = 0; pattern < 256; ++pattern) {
    Bytes32 e{}, s{};
    for (int bit = 0; bit < 256; ++bit) {
      const uint32_t pair = (pattern >> (2 * (bit % 4))) & 3;
      e[bit / 8] = static_cast<uint8_t>(e[bit / 8] | ((pair >> 1) << (bit % 8)));
      s[bit / 8] = static_cast<uint8_t>(s[bit / 8] | ((pair & 1) << (bit % 8)));
    }
    compare(e, s, keys[pattern % keys.size()]);
    compare(e, s, testKey);
  }
  std::vector<Bytes32> randomKeys = curvePoints(rng, 100);
  for (int i = 0; i < 1000; ++i) {
    Bytes32 e = randomBytes(rng), s = randomBytes(rng);
    if (i % 2 == 0) e = clamped(e);  // as the signature check makes e
    if (i % 8 == 1)
      for (size_t b = 0; b < 32; ++b) e[b] &= static_cast<uint8_t>(rng()), s[b] &= static_cast<uint8_t>(rng());
    compare(e, s, randomKeys[static_cast<size_t>(i) % randomKeys.size()]);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, compared / 2);
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << compared << " differ, the first: "
                                  << (mismatches.empty() ? "" : mismatches[0]);
}

}  // namespace
}  // namespace qv
