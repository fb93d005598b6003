/*
 * Checks a SHA-256-shaped hash whose initial values and round constants can be exchanged. With the
 * standard constants it is compared with published digests and openssl, which proves the
 * structure; the scheme's own constants are then rebuilt from primes and the resulting digests
 * compared with a Python model. Calls that pass no constants use the scheme's own, so the tests
 * against SHA-256 have to name the standard ones.
 */
#include "pkgfile/signature_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "test_support.h"

namespace qv {
namespace {

using test::hex;

std::string digestHex(const std::string& text, const HashConstants& constants) {
  auto d = SignatureHash::of(reinterpret_cast<const uint8_t*>(text.data()), text.size(), constants);
  return hex(d.data(), d.size());
}

// With the standard constants the structure is SHA-256: the FIPS 180-4 examples.
TEST(SignatureHash, StandardConstantsGiveSha256TestVectors) {
  struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digestHex(c.message, standardSha256Constants()), c.digest) << c.message.size() << " bytes";
}

// Lengths where the padding spills into a second block, against openssl.
TEST(SignatureHash, StandardConstantsAgreeWithOpensslAroundBlockBoundaries) {
  test::TempDir dir;
  std::mt19937 rng(7);
  // A block has 64 bytes and the padding needs at least 9 of them, one marker byte and an 8-byte
  // length. So 55 bytes still fit into one block (55 + 9 = 64) and 56 need a second; 119 and 120
  // are the same edge one block later.
  for (size_t n : {1u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 127u, 128u, 129u, 1000u}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    test::writeFile(dir.file("data"), data);
    std::string out;
    ASSERT_EQ(test::runCommand("openssl dgst -sha256 -r '" + dir.file("data") + "'", &out), 0);
    auto d = SignatureHash::of(data.data(), data.size(), standardSha256Constants());
    // With -r openssl prints the digest first and the file name after it, so the first 64
    // characters are the 32 bytes in hex.
    EXPECT_EQ(hex(d.data(), d.size()), out.substr(0, 64)) << n << " bytes";
  }
}

// Feeding a message in pieces must not change the digest, whatever the cut.
TEST(SignatureHash, PiecewiseUpdatesMatchOneShot) {
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t length : {63u, 64u, 65u, 200u}) {
    const auto whole = SignatureHash::of(data.data(), length);
    // Both ends are included, so the first piece may be empty or the whole message; in the latter
    // case the other two are empty.
    for (size_t cut = 0; cut <= length; ++cut) {
      // Steps of 17 keep the number of combinations down while the second cut still lands at
      // varied offsets within a block.
      for (size_t second = cut; second <= length; second += 17) {
        SignatureHash h;
        h.update(data.data(), cut);
        h.update(data.data() + cut, second - cut);
        h.update(data.data() + second, length - second);
        ASSERT_EQ(h.finish(), whole) << length << " cut at " << cut << ", " << second;
      }
    }
  }
}

// floor(sqrt(n)) and floor(cbrt(n)) by exact integer bisection.
unsigned __int128 integerRoot(unsigned __int128 n, int degree) {
  // hi starts above any possible root: a 128-bit n has a square root below 2^64 and a cube root
  // below 2^43, and the bounds are 2^65 and 2^43. The loop keeps the root within lo..hi.
  unsigned __int128 lo = 0, hi = (unsigned __int128)1 << (128 / degree + 1);
  while (lo < hi) {
    // Rounded up, so mid is at least 1 and the division below is defined. It also guarantees
    // progress: with hi = lo + 1, rounding down would give mid = lo, and lo = mid would repeat
    // forever.
    unsigned __int128 mid = lo + (hi - lo + 1) / 2;
    unsigned __int128 power = mid;
    bool over = false;
    for (int i = 1; i < degree && !over; ++i) {
      // Dividing first tells whether power * mid would exceed n without needing the product, which
      // may not fit into 128 bits. Once over is set, the wrapped product is never looked at.
      if (power > n / mid) over = true;
      power *= mid;
    }
    if (!over && power <= n)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Returns the first count primes at or above start, in ascending order, by trial division up to
// the square root. For start 1000 the first is 1009.
std::vector<uint64_t> primesFrom(uint64_t start, size_t count) {
  std::vector<uint64_t> primes;
  for (uint64_t n = start; primes.size() < count; ++n) {
    bool prime = n > 1;
    for (uint64_t d = 2; d * d <= n && prime; ++d) prime = n % d != 0;
    if (prime) primes.push_back(n);
  }
  return primes;
}

// The rule written beside the constants: first 32 bits of the fractional
// parts of square roots (initial values) and cube roots (round constants).
HashConstants constantsFromRule(const std::vector<uint64_t>& squarePrimes,
                                const std::vector<uint64_t>& cubePrimes) {
  HashConstants c{};
  // Shifting by 64 before a square root scales the root by 2^32, and the cast then drops the
  // integer part. For the prime 2 the root is 0x16a09e667, which leaves 0x6a09e667.
  for (size_t i = 0; i < 8; ++i)
    c.initial[i] = static_cast<uint32_t>(integerRoot((unsigned __int128)squarePrimes[i] << 64, 2));
  // A cube root divides the exponent by three, so 96 bits are needed for the same 2^32 scale. The
  // prime 2 gives 0x1428a2f98 and so 0x428a2f98.
  for (size_t j = 0; j < 64; ++j)
    c.rounds[j] = static_cast<uint32_t>(integerRoot((unsigned __int128)cubePrimes[j] << 96, 3));
  return c;
}

TEST(SignatureHash, ConstantsFollowTheirRule) {
  // The rule on the first primes gives the standard constants: the
  // derivation itself is right.
  std::vector<uint64_t> first = primesFrom(2, 64);
  // The standard constants take both sets from the start of the primes: the square roots use only
  // the first 8 of this list, the cube roots all 64.
  HashConstants standard = constantsFromRule(first, first);
  EXPECT_EQ(standard.initial, standardSha256Constants().initial);
  EXPECT_EQ(standard.rounds, standardSha256Constants().rounds);

  // Here the two sets do not overlap: the first 8 primes give the initial values and the following
  // 64 the round constants.
  std::vector<uint64_t> ours = primesFrom(1000, 72);
  ASSERT_EQ(ours.front(), 1009u);
  ASSERT_EQ(ours.back(), 1511u);
  HashConstants derived = constantsFromRule({ours.begin(), ours.begin() + 8}, {ours.begin() + 8, ours.end()});
  EXPECT_EQ(derived.initial, signatureHashConstants().initial);
  EXPECT_EQ(derived.rounds, signatureHashConstants().rounds);

  // And a second, independent program (Python) derives the same 72 values.
  auto answer = test::askCurveReference({"constants"});
  ASSERT_EQ(answer.size(), 1u);
  auto values = test::words(answer[0]);
  ASSERT_EQ(values.size(), 72u);
  for (size_t i = 0; i < 72; ++i) {
    // The reference answers in one flat list, the 8 initial values before the 64 round constants,
    // hence the offset of 8.
    uint32_t expected = i < 8 ? signatureHashConstants().initial[i] : signatureHashConstants().rounds[i - 8];
    EXPECT_EQ(std::stoul(values[i], nullptr, 16), expected) << "constant " << i;
  }
}

// The scheme's hash against the Python model, which shares no code with it.
TEST(SignatureHash, OwnConstantsAgreeWithReferenceModel) {
  std::mt19937 rng(11);
  std::vector<std::string> requests;
  std::vector<std::vector<uint8_t>> messages;
  // Zero bytes gives a request with nothing after "hash ", so the empty message is covered as
  // well.
  for (size_t n : {0u, 20u, 32u, 55u, 56u, 64u, 100u, 300u}) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    messages.push_back(data);
    requests.push_back("hash " + hex(data.data(), data.size()));
  }
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    auto d = SignatureHash::of(messages[i].data(), messages[i].size());
    EXPECT_EQ(hex(d.data(), d.size()), answers[i]) << messages[i].size() << " bytes";
  }
  // The default constants are the scheme's, not SHA-256's.
  EXPECT_NE(digestHex("abc", signatureHashConstants()), digestHex("abc", standardSha256Constants()));
}

}  // namespace
}  // namespace qv
