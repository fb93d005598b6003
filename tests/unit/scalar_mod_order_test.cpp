/*
 * Checks arithmetic modulo kOrder in two ways. Fixed values around the modulus settle which
 * encodings are accepted, and a batch of byte strings is reduced, multiplied, subtracted and
 * inverted both here and by the Python reference. Results are compared as hex of their 32-byte
 * encoding, so a value left unreduced would show up as a mismatch.
 */
#include "scalar_mod_order.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "test_support.h"

namespace qv {
namespace {

using test::Bytes32;
using test::fromDecimal;
using test::hex32;

const char kOrder[] = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

Bytes32 bytesOf(const ScalarModOrder& s) {
  Bytes32 out;
  s.toBytes(out.data());
  return out;
}

// The cases bracket the limit: the order minus one is the largest value accepted, while the order
// and the order plus one are refused rather than reduced. The last value is 2^256 - 1, the largest
// that 32 bytes can hold.
TEST(ScalarModOrder, CanonicalBytesMustBeBelowTheOrder) {
  struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"0", true},
      {"7237005577332262213973186563042994240857116359379907606001950938285454250988", true},
      {kOrder, false},
      {"7237005577332262213973186563042994240857116359379907606001950938285454250990", false},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", false},
  };
  for (const auto& c : cases) {
    ScalarModOrder s;
    EXPECT_EQ(ScalarModOrder::fromCanonicalBytes(fromDecimal(c.value).data(), s), c.accepted) << c.value;
  }
}

// Reduction of 64-byte strings, products, differences and inverses against
// Python integers, with edge values next to random ones.
TEST(ScalarModOrder, ArithmeticAgreesWithReferenceModel) {
  // The fixed seed makes each run send the same strings, so an index in a failure message can be
  // reproduced.
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint8_t>> wide = {std::vector<uint8_t>(64, 0xff), std::vector<uint8_t>(64, 0)};
  Bytes32 order = fromDecimal(kOrder);
  // Only 32 bytes long, unlike its 64-byte neighbours, so the reduction is also tried on a shorter
  // input.
  wide.push_back(std::vector<uint8_t>(order.begin(), order.end()));
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> v(64);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    wide.push_back(v);
  }
  std::vector<std::string> requests;
  for (size_t i = 0; i < wide.size(); ++i) {
    // Each string is paired with its successor and the last with the first, so every string serves
    // once as a and once as b. The loop below must use the same pairing.
    const auto& b = wide[(i + 1) % wide.size()];
    requests.push_back("scalar " + test::hex(wide[i].data(), wide[i].size()) + " " + test::hex(b.data(), b.size()));
  }
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto& bBytes = wide[(i + 1) % wide.size()];
    const ScalarModOrder a = ScalarModOrder::fromBytesReduced(wide[i].data(), wide[i].size());
    const ScalarModOrder b = ScalarModOrder::fromBytesReduced(bBytes.data(), bBytes.size());
    auto expect = test::words(answers[i]);
    ASSERT_EQ(expect.size(), 4u);
    EXPECT_EQ(hex32(bytesOf(a)), expect[0]) << "reduction " << i;
    EXPECT_EQ(hex32(bytesOf(a * b)), expect[1]) << "product " << i;
    EXPECT_EQ(hex32(bytesOf(a - b)), expect[2]) << "difference " << i;
    EXPECT_EQ(hex32(bytesOf(a.inverse())), expect[3]) << "inverse " << i;
    // Zero has no inverse, so the product cannot be one; its inverse() is still compared with the
    // reference above.
    if (!a.isZero()) EXPECT_EQ(a * a.inverse(), ScalarModOrder::fromSmall(1)) << i;
    EXPECT_TRUE((a + a.negated()).isZero()) << i;
  }
}

}  // namespace
}  // namespace qv
