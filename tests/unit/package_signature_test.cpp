/*
 * Builds small package files in memory, signs them with the key pair kept under tests/keys/, and
 * checks when the package reader accepts the signature. testKeys supplies the pair, signedPackage
 * or packageWithSignatureLength turns it into file bytes, and verifies writes those bytes to a
 * temporary file and walks it part by part up to the signature. The tests then damage bytes, vary
 * the length of the signature part or swap the key, and expect a refusal wherever the signed range
 * or the key no longer fits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "package_signer.h"
#include "package_writer.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/package_file_reader.h"
#include "pkgfile/sha1.h"
#include "public_key_text.h"
#include "test_support.h"

namespace qv {
namespace {

using test::TempDir;

struct Keys {
  PrivateKey priv;
  std::array<uint8_t, 32> pub;
};

// EXPECT rather than ASSERT, because ASSERT needs a function that returns void; a failed step is
// recorded and the keys are returned all the same.
Keys testKeys() {
  TempDir dir;
  Keys k;
  std::string error;
  EXPECT_TRUE(readPrivateKeyFile(test::testPrivateKey(dir), k.priv, error)) << error;
  EXPECT_TRUE(derivePublicKey(k.priv, k.pub));
  std::array<uint8_t, 32> stored;
  EXPECT_TRUE(readPublicKeyArgument(test::sourcePath("tests/keys/test-public.key"), stored, error))
      << error;
  EXPECT_EQ(stored, k.pub) << "tests/keys/ holds a mismatched pair";
  return k;
}

Bytes signedPackage(const Keys& k, const Bytes& files = Bytes(5000, 0x42)) {
  Package p("base");
  p.version = makeVersion(6, 40, 'f', 0);
  p.description = "base system";
  p.deps.push_back(PackageRef{"kernel", 1, 0, 0});
  Bytes parts;
  std::string error;
  EXPECT_TRUE(writePackageParts(p, false, &files, k.priv, parts, error)) << error;
  Bytes file = fileHeader(kPackageMagic, parts.size());
  file.insert(file.end(), parts.begin(), parts.end());
  return file;
}

// Reads the file as an install does: hashing, header, skip to the signature.
bool verifies(const Bytes& file, const uint8_t* key, bool hashing = true, Bytes* copy = nullptr) {
  TempDir dir;
  test::writeFile(dir.file("pkg"), file);
  int fd = ::open(dir.file("pkg").c_str(), O_RDONLY);
  int copyFd = copy ? ::open(dir.file("copy").c_str(), O_CREAT | O_WRONLY, 0600) : -1;
  bool ok = false;
  {
    // The inner block ends the reader before its descriptors are closed and the copy is read back.
    PackageFileReader reader(fd, hashing, copyFd);
    acceptHeaderParts(reader);
    reader.acceptParts({kPartFiles, kPartSignature});
    Package p;
    if (reader.nextPart() == kPartHeader && parsePackageHeader(reader, p)) {
      while (reader.partType() >= 0 && reader.partType() != kPartSignature) reader.nextPart();
      // The walk also stops on a negative part type, so a file without a signature part gives
      // false.
      ok = reader.partType() == kPartSignature && reader.verifySignature(key);
    }
  }
  ::close(fd);
  if (copy) {
    ::close(copyFd);
    *copy = test::readFile(dir.file("copy"));
  }
  return ok;
}

TEST(PackageSignature, GenuinePackageVerifiesAndItsCopyHoldsTheSignature) {
  Keys k = testKeys();
  Bytes file = signedPackage(k);
  Bytes copy;
  EXPECT_TRUE(verifies(file, k.pub.data(), true, &copy));
  EXPECT_EQ(copy, file);
  EXPECT_FALSE(verifies(file, k.pub.data(), false)) << "a reader without hashing never verifies";
}

TEST(PackageSignature, EveryFlippedByteOfTheSignedRangeIsRejected) {
  Keys k = testKeys();
  Bytes file = signedPackage(k, Bytes(40, 0x42));
  // From the header part to the end of the signature content.
  for (size_t i = 8; i < file.size(); ++i) {
    Bytes damaged = file;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(verifies(damaged, k.pub.data())) << "byte " << i;
  }
}

TEST(PackageSignature, RecomputedDigestWithOldSignatureIsRejected) {
  Keys k = testKeys();
  Bytes file = signedPackage(k);
  size_t sig = file.size() - 68;
  // The signature content is the last 68 bytes. Going back 100 passes the 6-byte part header as
  // well and lands 94 bytes before the end of the files part.
  file[sig - 100] ^= 0x10;  // inside the files part
  Bytes range(file.begin() + 8, file.begin() + static_cast<long>(sig));
  std::string digestHex = test::sha1sumOf(range);
  // The signature starts with the 20-byte digest, so it now agrees with the changed file and only
  // the key equation is left to refuse it.
  for (size_t i = 0; i < 20; ++i)
    file[sig + i] = static_cast<uint8_t>(std::stoi(digestHex.substr(2 * i, 2), nullptr, 16));
  EXPECT_FALSE(verifies(file, k.pub.data()));
}

// A package whose signature part has the given length, signed over that
// part header; the first 68 bytes are the signature, the rest filler.
Bytes packageWithSignatureLength(const Keys& k, uint32_t length) {
  Package p("base");
  p.version = 1;
  Bytes parts;
  appendPart(parts, kPartHeader, encodeHeaderRecord(p));
  appendPart(parts, kPartFiles, Bytes(300, 0x42));
  uint8_t sigHeader[6] = {kPartSignature, 0, 0, 0, 0, 0};
  // Only the low byte of the length is set, so it must stay below 256.
  sigHeader[2] = static_cast<uint8_t>(length);
  Sha1 sha;
  sha.update(parts.data(), parts.size());
  sha.update(sigHeader, sizeof sigHeader);
  Sha1::Digest digest = sha.finish();
  uint8_t signature[68];
  EXPECT_TRUE(signDigest(k.priv, digest.data(), signature));
  parts.insert(parts.end(), sigHeader, sigHeader + 6);
  Bytes content(signature, signature + 68);
  // Cuts the signature to 67 bytes for length 67, and for 100 adds 32 filler bytes that the digest
  // does not cover.
  content.resize(length, 0xCC);
  parts.insert(parts.end(), content.begin(), content.end());
  Bytes file = fileHeader(kPackageMagic, parts.size());
  file.insert(file.end(), parts.begin(), parts.end());
  return file;
}

TEST(PackageSignature, SignaturePartLengths) {
  Keys k = testKeys();
  EXPECT_TRUE(verifies(packageWithSignatureLength(k, 68), k.pub.data()));
  EXPECT_TRUE(verifies(packageWithSignatureLength(k, 100), k.pub.data()));
  EXPECT_FALSE(verifies(packageWithSignatureLength(k, 67), k.pub.data()));
}

TEST(PackageSignature, OtherKeyIsRejected) {
  Keys k = testKeys();
  PrivateKey other;
  std::array<uint8_t, 32> otherPub;
  ASSERT_TRUE(generatePrivateKey(other));
  ASSERT_TRUE(derivePublicKey(other, otherPub));
  Bytes file = signedPackage(k);
  EXPECT_FALSE(verifies(file, otherPub.data()));
}

}  // namespace
}  // namespace qv
