/*
 * Checks signing and private key files against the code that verifies packages and against an
 * outside model of the curve. The helpers load the repository key, derive public keys, sign a
 * 20-byte digest and run the signature check. The signer tests pass genuine signatures through
 * that check, then change one input at a time: a bit, the public key or the private scalar. The
 * PrivateKeyFile tests put key files in temporary directories and compare the result and the exact
 * error message of reading or writing them.
 */
#include "package_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "curve_reference.h"
#include "pkgfile/signature_check.h"
#include "test_support.h"

namespace qv {
namespace {

using test::Bytes32;
using test::fromDecimal;
using test::fromHex32;
using test::hex32;
using test::TempDir;

using Digest = std::array<uint8_t, 20>;
using Signature = std::array<uint8_t, kSignatureSize>;

PrivateKey repositoryTestKey() {
  TempDir dir;
  PrivateKey key{};
  std::string error;
  EXPECT_TRUE(readPrivateKeyFile(test::testPrivateKey(dir), key, error)) << error;
  return key;
}

Bytes32 publicKeyOf(const PrivateKey& key) {
  Bytes32 pub{};
  EXPECT_TRUE(derivePublicKey(key, pub));
  return pub;
}

// Expects success, so it serves usable keys only; the test for refused scalars calls signDigest
// itself.
Signature sign(const PrivateKey& key, const Digest& digest) {
  Signature sig{};
  EXPECT_TRUE(signDigest(key, digest.data(), sig.data()));
  return sig;
}

bool check(const Digest& digest, const Signature& sig, const Bytes32& pub) {
  return checkSignatureEquation(digest.data(), sig.data(), pub.data());
}

// The seed is fixed, so every call returns the same three digests, and callers may pick one by
// index: 0 all zero bits, 1 all one bits, 2 random.
std::vector<Digest> sampleDigests() {
  std::mt19937 rng(20);
  Digest zeros{}, ones, random;
  ones.fill(0xff);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  return {zeros, ones, random};
}

// The test key pair in tests/keys/ belongs together.
TEST(PackageSigner, RepositoryTestKeyMatchesItsPublicKey) {
  auto bytes = test::readFile(test::sourcePath("tests/keys/test-public.key"));
  std::string text(bytes.begin(), bytes.end());
  // The key is the line after the last comment. Without a '#' both searches give npos, and line +
  // 1 wraps to 0, the start of the text.
  size_t line = text.find('\n', text.rfind('#'));
  EXPECT_EQ(hex32(publicKeyOf(repositoryTestKey())), text.substr(line + 1, 64));
}

// Signatures made here pass our check and the Python model's independent one,
// for keys whose [x]B has an odd y (so Q = -[x]B) and keys whose y is even.
TEST(PackageSigner, SignaturesVerifyForBothParitiesOfTheKeyPoint) {
  std::vector<PrivateKey> keys = {repositoryTestKey()};
  bool seen[2] = {false, false};
  // The repository key does not count towards the two parities. Each random key has about even
  // odds, so 64 tries are ample, and the bound stops the loop if one parity does not turn up.
  for (int tries = 0; tries < 64 && !(seen[0] && seen[1]); ++tries) {
    PrivateKey key;
    ASSERT_TRUE(generatePrivateKey(key));
    Bytes32 u, y;
    ASSERT_TRUE(derivePublicPoint(key, u, y));
    // Bytes32 holds the lowest byte first, so bit 0 of y[0] is the parity of y. Only the first key
    // of each parity is kept, which makes three keys in all.
    if (!seen[y[0] & 1]) keys.push_back(key);
    seen[y[0] & 1] = true;
  }
  ASSERT_TRUE(seen[0] && seen[1]);

  // Requests go out in one batch and answers are matched by position: for each key one point line,
  // then one verify line per digest, so 3 keys with 3 digests make 12.
  std::vector<std::string> requests;
  std::vector<Bytes32> points;
  for (const auto& key : keys) {
    Bytes32 u, y;
    ASSERT_TRUE(derivePublicPoint(key, u, y));
    requests.push_back("point " + hex32(key.scalar));
    points.push_back(u);
    points.push_back(y);
    for (const auto& digest : sampleDigests()) {
      Signature sig = sign(key, digest);
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), sig.begin())) << "d is the digest";
      EXPECT_TRUE(check(digest, sig, u)) << hex32(key.scalar);
      requests.push_back("verify " + test::hex(digest.data(), digest.size()) + " " +
                         test::hex(sig.data(), sig.size()) + " " + hex32(u));
    }
  }
  auto answers = test::askCurveReference(requests);
  ASSERT_EQ(answers.size(), requests.size());
  size_t at = 0, point = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(answers[at++], hex32(points[point]) + " " + hex32(points[point + 1])) << "[x]B of key " << k;
    point += 2;
    for (size_t d = 0; d < sampleDigests().size(); ++d) EXPECT_EQ(answers[at++], "ok") << "key " << k << " digest " << d;
  }
}

TEST(PackageSigner, AlteredSignaturesAndOtherKeysAreRejected) {
  const PrivateKey key = repositoryTestKey();
  const Bytes32 pub = publicKeyOf(key);
  PrivateKey otherKey;
  ASSERT_TRUE(generatePrivateKey(otherKey));
  const Bytes32 otherPub = publicKeyOf(otherKey);
  const Digest digest = sampleDigests()[2];
  const Signature genuine = sign(key, digest);
  ASSERT_TRUE(check(digest, genuine, pub));

  // A signature is the digest in bytes 0 to 19, r in 20 to 35 and s in 36 to 67, lowest byte
  // first. Bit 128 of s is therefore bit 0 of byte 36 + 16 = 52.
  struct {
    const char* what;
    bool inDigest;  // flip the digest handed to the check instead of the signature
    size_t byte;
    uint8_t bit;
  } flips[] = {
      {"r, first bit", false, 20, 0x01},   {"r, last bit", false, 35, 0x80},
      {"s, lowest bit", false, 36, 0x01},  {"s, bit 128", false, 52, 0x01},
      {"s, bit 255", false, 67, 0x80},     {"digest, first bit", true, 0, 0x01},
      {"digest, last bit", true, 19, 0x80},
  };
  for (const auto& f : flips) {
    Signature sig = genuine;
    // A flip in d leaves the copy of the digest inside the signature as it was, so the two
    // disagree.
    Digest d = digest;
    if (f.inDigest)
      d[f.byte] ^= f.bit;
    else
      sig[f.byte] ^= f.bit;
    EXPECT_FALSE(check(d, sig, pub)) << f.what;
  }
  EXPECT_FALSE(check(digest, genuine, otherPub)) << "another key";
  EXPECT_TRUE(check(digest, sign(otherKey, digest), otherPub));
}

// The key's u is read with all its bits and taken mod p, so u + p is the same key.
TEST(PackageSigner, PublicKeyIsTakenModuloP) {
  const PrivateKey key = repositoryTestKey();
  Bytes32 pub = publicKeyOf(key);
  const Digest digest = sampleDigests()[0];
  const Signature sig = sign(key, digest);
  const Bytes32 p = fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819949");
  unsigned carry = 0;
  // Adds p byte by byte from the lowest end. A pub byte of 0x20 plus p's lowest byte 0xed gives
  // 0x10d: 0x0d is stored and 1 carried.
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = pub[i] + p[i] + carry;
    pub[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  // p is 2^255 - 19, so a u below p gives a sum below 2^256 and nothing is carried out of the last
  // byte.
  ASSERT_EQ(carry, 0u);
  EXPECT_TRUE(check(digest, sig, pub));
}

// Points of small order, Q = B, twist points and values at or past p: false, no crash.
TEST(PackageSigner, DegeneratePublicKeysAreRejected) {
  const PrivateKey key = repositoryTestKey();
  const Digest digest = sampleDigests()[1];
  // The signature is genuine, so the public key is the only thing wrong. Taken mod p, the case p
  // is 0 again, p + 1 is 1, and 2^256 - 1 is 37.
  const Signature sig = sign(key, digest);
  struct {
    const char* what;
    Bytes32 u;
  } cases[] = {
      {"u = 0", fromDecimal("0")},
      {"u = 1 (order 4)", fromDecimal("1")},
      {"u = p - 1", fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819948")},
      {"u = p", fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819949")},
      {"u = p + 1", fromDecimal("57896044618658097711785492504343953926634992332820282019728792003956564819950")},
      {"u = 9", fromDecimal("9")},
      {"u = 1/9", fromHex32("12c7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711cc7711c47")},
      {"u = 2^256 - 1", fromHex32(std::string(64, 'f'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(check(digest, sig, c.u)) << c.what;
}

// The nonce depends only on key and digest: the same digest signs the same way.
TEST(PackageSigner, SigningIsDeterministic) {
  const PrivateKey key = repositoryTestKey();
  const auto digests = sampleDigests();
  EXPECT_EQ(sign(key, digests[0]), sign(key, digests[0]));
  Signature a = sign(key, digests[0]), b = sign(key, digests[1]);
  // Compares r alone, bytes 20 to 35; the digest in front would differ anyway.
  EXPECT_FALSE(std::equal(a.begin() + 20, a.begin() + 36, b.begin() + 20)) << "r repeats across digests";
}

TEST(PackageSigner, UnusablePrivateScalarsAreRefused) {
  // l is the order of the base point. The last value is 2^256 - 1, the largest that 32 bytes hold.
  const char* scalars[] = {
      "0",
      "1",
      "7237005577332262213973186563042994240857116359379907606001950938285454250988",  // l - 1
      "7237005577332262213973186563042994240857116359379907606001950938285454250989",  // l
      "115792089237316195423570985008687907853269984665640564039457584007913129639935",
  };
  for (const char* s : scalars) {
    PrivateKey key{fromDecimal(s)};
    Bytes32 pub;
    Signature sig;
    EXPECT_FALSE(derivePublicKey(key, pub)) << s;
    EXPECT_FALSE(signDigest(key, sampleDigests()[0].data(), sig.data())) << s;
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateKeyFile, WrittenWithMode0600AndReadBack) {
  TempDir dir;
  PrivateKey key;
  ASSERT_TRUE(generatePrivateKey(key));
  std::string error;
  // A umask such as 077 would turn a file created with 0666 into 0600 and hide a wrong mode. The
  // old umask is put back before the ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  bool written = writePrivateKeyFile(dir.file("k"), key, error);
  ::umask(old);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(modeOf(dir.file("k")), 0600u);
  PrivateKey back{};
  ASSERT_TRUE(readPrivateKeyFile(dir.file("k"), back, error)) << error;
  EXPECT_EQ(back.scalar, key.scalar);
  auto bytes = test::readFile(dir.file("k"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            std::string(kPrivateKeyFileHeader) + "\n" + hex32(key.scalar) + "\n");
}

TEST(PrivateKeyFile, AnExistingFileIsNeverOverwritten) {
  TempDir dir;
  test::writeText(dir.file("k"), "precious");
  PrivateKey key;
  ASSERT_TRUE(generatePrivateKey(key));
  std::string error;
  EXPECT_FALSE(writePrivateKeyFile(dir.file("k"), key, error));
  EXPECT_EQ(error, dir.file("k") + ": File exists (an existing key file is never overwritten)");
  auto bytes = test::readFile(dir.file("k"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "precious");
}

TEST(PrivateKeyFile, FilesOthersCanReadAreRefused) {
  TempDir dir;
  const std::string path = test::testPrivateKey(dir);
  // One file goes through all modes. A read bit for group or for others is enough for a refusal,
  // while the owner's write bit is not needed, as 0400 shows.
  struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0644, false}, {0640, false}, {0604, false}, {0600, true}, {0400, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    PrivateKey key;
    std::string error;
    EXPECT_EQ(readPrivateKeyFile(path, key, error), c.accepted) << std::oct << c.mode;
    if (!c.accepted)
      EXPECT_EQ(error, path + ": private key file is readable by group or others; run chmod 600 " + path);
  }
}

TEST(PrivateKeyFile, MalformedContentIsRejectedWithItsReason) {
  const std::string header = std::string(kPrivateKeyFileHeader) + "\n";
  const std::string good = "63bfef248bb4efd6c1a91d0c740f64a791ce269ea982805ef4b50855d822880a";
  // The order of the reader's checks matters as well: 5000 '#' characters also form a file with
  // nothing but a comment, so the size limit has to win over the message for an empty file.
  struct {
    std::string content;
    const char* error;  // after "<path>: "
  } cases[] = {
      {"", "empty private key file"},
      {"# only a comment\n\n", "empty private key file"},
      // 64 hex digits alone are what a public key file holds.
      {good + "\n",
       "not a private key file: it holds a public key (64 hex digits); sign with the private key file that lpk "
       "keygen -o wrote"},
      {"quorvant-lpk-private-key 2\n" + good + "\n", "not a private key file (the first line must be \"quorvant-lpk-private-key 1\")"},
      {header, "no key line after the header"},
      {header + good.substr(0, 62) + "\n", "the key line must be 64 hex digits"},
      {header + good + "0\n", "the key line must be 64 hex digits"},
      {header + "g" + good.substr(1) + "\n", "the key line must be 64 hex digits"},
      {header + good + "\n" + good + "\n", "unexpected text after the key line"},
      {header + std::string(64, '0') + "\n", "the key is not a valid private key (scalar out of range)"},
      {header + std::string(64, 'f') + "\n", "the key is not a valid private key (scalar out of range)"},
      {std::string(5000, '#'), "too large for a private key file"},
  };
  TempDir dir;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const std::string path = dir.file("k" + std::to_string(i));
    test::writeText(path, cases[i].content);
    // A mode open to group or others is refused with its own message, which could hide the one
    // about the content.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    PrivateKey key;
    std::string error;
    EXPECT_FALSE(readPrivateKeyFile(path, key, error)) << i;
    EXPECT_EQ(error, path + ": " + cases[i].error) << i;
  }
  PrivateKey key;
  std::string error;
  EXPECT_FALSE(readPrivateKeyFile(dir.file("missing"), key, error));
  EXPECT_EQ(error, dir.file("missing") + ": No such file or directory");
}

TEST(PrivateKeyFile, CommentsBlankLinesCarriageReturnsAndUppercaseAreAccepted) {
  const std::string hex = "63bfef248bb4efd6c1a91d0c740f64a791ce269ea982805ef4b50855d822880a";
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char;
  // digits pass unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string header = kPrivateKeyFileHeader;
  // The first text also shows that the key line needs no newline at its end.
  const std::string contents[] = {
      header + "\n" + hex,
      "# a comment\n\n" + header + "\n# between\n" + hex + "\n\n# after\n",
      header + "\r\n" + hex + "\r\n",
      header + "\n" + upper + "\n",
  };
  TempDir dir;
  for (size_t i = 0; i < sizeof contents / sizeof contents[0]; ++i) {
    const std::string path = dir.file("k" + std::to_string(i));
    test::writeText(path, contents[i]);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    PrivateKey key;
    std::string error;
    ASSERT_TRUE(readPrivateKeyFile(path, key, error)) << i << ": " << error;
    EXPECT_EQ(hex32(key.scalar), hex) << i;
  }
}

}  // namespace
}  // namespace qv
