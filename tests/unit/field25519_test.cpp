/*
 * Checks the arithmetic modulo 2^255 - 19 on elements held as five 51-bit limbs, through decoding,
 * the field operations and encoding. Expected values come from small tables, from an independent
 * reference that is asked in one batch of text requests, or from a second routine that computes
 * the same thing. Results are mostly compared as hex of their encoding, so two limb patterns for
 * one residue count as equal. Where limbs themselves matter, operands are built limb by limb and
 * reach the reference as exact integers.
 */
#include "pkgfile/field25519.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "pkgfile/variable_time_inverse.h"
#include "test_support.h"

namespace qv {
namespace {

namespace fe = field25519;
using test::Bytes32;
using test::fromDecimal;
using test::hex32;

// The modulus p = 2^255 - 19, the smallest nonzero input that has to encode as 0.
const char kP[] = "57896044618658097711785492504343953926634992332820282019728792003956564819949";

Bytes32 encode(const FieldElement& a) {
  Bytes32 out;
  fe::toBytes(out.data(), a);
  return out;
}

FieldElement decode(const Bytes32& bytes) {
  FieldElement a;
  fe::fromBytes(a, bytes.data());
  return a;
}

// The exact value of a limb vector (it may pass 2^256), as little-endian hex.
std::string limbValue(const FieldElement& a) {
  // Five words hold 320 bits. The top limb has weight 2^204, so even a full 64-bit limb there ends
  // below 2^268.
  uint64_t acc[5] = {};
  for (int i = 0; i < 5; ++i) {
    // Limb i weighs 2^(51 i). For i = 3 that is bit 153, which is word 2 at offset 25.
    const int word = (51 * i) / 64, offset = (51 * i) % 64;
    // The offset is at most 51, so a shifted 64-bit limb needs no more than 115 of the 128 bits.
    unsigned __int128 v = static_cast<unsigned __int128>(a.limb[i]) << offset;
    for (int w = word; w < 5 && v; ++w) {
      unsigned __int128 s = static_cast<unsigned __int128>(acc[w]) + static_cast<uint64_t>(v);
      acc[w] = static_cast<uint64_t>(s);
      // What is left for the next word is the high half of v plus the carry of this addition, so
      // the loop goes on until both are used up.
      v = (v >> 64) + (s >> 64);
    }
  }
  uint8_t bytes[40];
  for (size_t i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>(acc[i / 8] >> (8 * (i % 8)));
  return test::hex(bytes, sizeof bytes);
}

// Decoding reads all 256 bits and reduces; encoding is always below p.
TEST(Field25519, EncodingReducesBelowP) {
  // 2^255 must give 19, not 0, which shows that the top bit is counted and not masked off. 2^256 -
  // 1 is 2p + 37, so there p has to be taken away twice.
  struct {
    const char* input;  // decimal
    const char* reduced;
  } cases[] = {
      {"0", "0"},
      {"1", "1"},
      {"57896044618658097711785492504343953926634992332820282019728792003956564819948", "57896044618658097711785492504343953926634992332820282019728792003956564819948"},
      {kP, "0"},
      {"57896044618658097711785492504343953926634992332820282019728792003956564819950", "1"},
      {"57896044618658097711785492504343953926634992332820282019728792003956564819967", "18"},  // 2^255 - 1
      {"57896044618658097711785492504343953926634992332820282019728792003956564819968", "19"},  // 2^255
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", "37"},  // 2^256 - 1
      {"115792089237316195423570985008687907853269984665640564039457584007913129639898", "0"},  // 2p
  };
  for (const auto& c : cases) EXPECT_EQ(hex32(encode(decode(fromDecimal(c.input)))), hex32(fromDecimal(c.reduced))) << c.input;
}

// Random values and edge values through every operation, against Python integers.
TEST(Field25519, OperationsAgreeWithReferenceModel) {
  // The fixed seed gives the same values in each run, so a failing index can be reproduced.
  std::mt19937_64 rng(25519);
  std::vector<Bytes32> values = {fromDecimal("0"), fromDecimal("1"), fromDecimal("2"), fromDecimal("4"),
                                 fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819948"),
                                 fromDecimal(kP), fromDecimal("115792089237316195423570985008687907853269984665640564039457584007913129639935")};
  for (int i = 0; i < 40; ++i) {
    Bytes32 v;
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    values.push_back(v);
  }
  std::vector<std::string> requests;
  // There are 47 values, and 7 shares no factor with 47, so each value also serves exactly once as
  // the second operand. The loop over the answers must use the same index formula.
  for (size_t i = 0; i < values.size(); ++i)
    requests.push_back("field " + hex32(values[i]) + " " + hex32(values[(i * 7 + 3) % values.size()]));
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const FieldElement a = decode(values[i]), b = decode(values[(i * 7 + 3) % values.size()]);
    // The six words are, in order, sum, difference, product, square, inverse and square root, the
    // last being "none" when the first operand has no root.
    auto expect = test::words(answers[i]);
    ASSERT_EQ(expect.size(), 6u);
    FieldElement r;
    fe::add(r, a, b);
    EXPECT_EQ(hex32(encode(r)), expect[0]) << "sum " << i;
    fe::sub(r, a, b);
    EXPECT_EQ(hex32(encode(r)), expect[1]) << "difference " << i;
    fe::mul(r, a, b);
    EXPECT_EQ(hex32(encode(r)), expect[2]) << "product " << i;
    fe::square(r, a);
    EXPECT_EQ(hex32(encode(r)), expect[3]) << "square " << i;
    fe::invert(r, a);
    EXPECT_EQ(hex32(encode(r)), expect[4]) << "inverse " << i;
    fe::invertVariableTime(r, a);
    EXPECT_EQ(hex32(encode(r)), expect[4]) << "variable-time inverse " << i;
    bool isSquare = fe::evenSquareRoot(r, a);
    EXPECT_EQ(isSquare, expect[5] != "none") << "root " << i;
    // A nonzero square has two roots, r and p - r, so this also pins down which one is returned.
    if (isSquare) EXPECT_EQ(hex32(encode(r)), expect[5]) << "root " << i;
  }
}

// Products at the limb bounds the header promises must not overflow.
TEST(Field25519, ProductsAtTheLimbBounds) {
  // Three bits more than the 51 that a reduced limb takes.
  const uint64_t high = (uint64_t{1} << 54) - 1;
  std::vector<FieldElement> inputs = {
      {{high, high, high, high, high}},
      {{high, 0, high, 0, high}},
      {{(uint64_t{1} << 51) + (uint64_t{1} << 18), (uint64_t{1} << 51) - 1, (uint64_t{1} << 51) - 1,
        (uint64_t{1} << 51) - 1, (uint64_t{1} << 51) - 1}},
  };
  // The difference of two maximal products' outputs, as the ladder forms it.
  FieldElement reducedMax = {{(uint64_t{1} << 51) + (uint64_t{1} << 18), (uint64_t{1} << 51) + (uint64_t{1} << 18),
                              (uint64_t{1} << 51) + (uint64_t{1} << 18), (uint64_t{1} << 51) + (uint64_t{1} << 18),
                              (uint64_t{1} << 51) + (uint64_t{1} << 18)}};
  FieldElement sum, difference;
  fe::add(sum, reducedMax, reducedMax);
  // The difference is 0 modulo p whatever limbs sub leaves, so its products must encode as 0.
  fe::sub(difference, sum, sum);
  inputs.push_back(sum);
  inputs.push_back(difference);

  // The operands go out through limbValue and not encode, so the reference gets the unreduced
  // integer without relying on the reduction under test.
  std::vector<std::string> requests;
  for (size_t i = 0; i < inputs.size(); ++i)
    requests.push_back("field " + limbValue(inputs[i]) + " " + limbValue(inputs[(i + 1) % inputs.size()]));
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto expect = test::words(answers[i]);
    ASSERT_EQ(expect.size(), 6u);
    FieldElement r;
    fe::mul(r, inputs[i], inputs[(i + 1) % inputs.size()]);
    EXPECT_EQ(hex32(encode(r)), expect[2]) << "product " << i;
    fe::square(r, inputs[i]);
    EXPECT_EQ(hex32(encode(r)), expect[3]) << "square " << i;
    // The reference has no word for this operation, so the general multiplication, checked just
    // above on the same inputs, serves as the measure.
    fe::mulSmall(r, inputs[i], 121665);
    FieldElement viaMul;
    fe::mul(viaMul, inputs[i], fe::fromSmall(121665));
    EXPECT_EQ(hex32(encode(r)), hex32(encode(viaMul))) << "small product " << i;
  }
}

// Bit 0 picks the first operand and leaves a pair as it is; bit 1 picks the second and exchanges
// the pair.
TEST(Field25519, SelectAndSwapFollowTheBit) {
  const FieldElement a = fe::fromSmall(5), b = fe::fromSmall(7);
  FieldElement r;
  fe::select(r, a, b, 0);
  EXPECT_TRUE(fe::equal(r, a));
  fe::select(r, a, b, 1);
  EXPECT_TRUE(fe::equal(r, b));
  FieldElement x = a, y = b;
  fe::conditionalSwap(x, y, 0);
  EXPECT_TRUE(fe::equal(x, a) && fe::equal(y, b));
  fe::conditionalSwap(x, y, 1);
  EXPECT_TRUE(fe::equal(x, b) && fe::equal(y, a));
}

// The variable-time inversion beside the exponentiation on many values:
// loosely reduced limbs up to the product bounds (values past p and 2p),
// values next to 0 and p, powers of two, and random ones. Its result is
// fully reduced.
TEST(Field25519, VariableTimeInverseAgreesWithExponentiation) {
  std::mt19937_64 rng(1931);
  std::vector<FieldElement> values;
  const uint64_t high = (uint64_t{1} << 54) - 1;
  for (uint32_t small : {0u, 1u, 2u, 3u, 19u, 121666u}) values.push_back(fe::fromSmall(small));
  values.push_back(decode(fromDecimal(kP)));
  values.push_back(decode(fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819948")));
  values.push_back({{high, high, high, high, high}});
  // Here p is set directly in the limbs, without passing through fromBytes as the decoded kP above
  // does.
  values.push_back({{fe::kLimbMask - 18, fe::kLimbMask, fe::kLimbMask, fe::kLimbMask, fe::kLimbMask}});  // p
  for (int bit = 0; bit < 255; ++bit) {
    FieldElement v{};
    // Bit 100, for example, is limb 1 with value 2^49.
    v.limb[bit / 51] = uint64_t{1} << (bit % 51);
    values.push_back(v);
  }
  for (int i = 0; i < 20000; ++i) {
    FieldElement v;
    // Odd rounds keep 51 bits in a limb, even rounds 54, so both tidy and loosely reduced inputs
    // occur.
    for (auto& limb : v.limb) limb = rng() & (i % 2 ? fe::kLimbMask : high);
    values.push_back(v);
  }
  size_t wrong = 0;
  for (const auto& v : values) {
    FieldElement viaPower, viaSteps;
    fe::invert(viaPower, v);
    fe::invertVariableTime(viaSteps, v);
    const FieldElement reduced = fe::canonical(viaSteps);
    bool same = fe::equal(viaPower, viaSteps);
    // The limbs must already equal their canonical form, which is stricter than being the same
    // residue.
    for (int i = 0; i < 5; ++i) same = same && reduced.limb[i] == viaSteps.limb[i];
    // The counter goes up on each mismatch, but only the first five are printed; the check after
    // the loop reports the total.
    if (!same && wrong++ < 5) ADD_FAILURE() << "inverse of " << limbValue(v);
  }
  EXPECT_EQ(wrong, 0u) << "of " << values.size();
}

}  // namespace
}  // namespace qv
