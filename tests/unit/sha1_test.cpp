#include "pkgfile/sha1.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace qv {
namespace {

enum class Impl { Hardware, Portable };

void PrintTo(Impl impl, std::ostream* os) { *os << (impl == Impl::Hardware ? "hardware" : "portable"); }

std::string hex(const Sha1::Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Deterministic bytes that are not periodic within a block.
std::vector<uint8_t> testData(size_t n) {
  std::vector<uint8_t> data(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

// Feeds data in pieces whose sizes cycle through pieces (one update when empty).
Sha1::Digest hashInPieces(const uint8_t* data, size_t n, const std::vector<size_t>& pieces) {
  Sha1 sha;
  if (pieces.empty()) {
    sha.update(data, n);
    return sha.finish();
  }
  size_t done = 0;
  for (size_t i = 0; done < n; ++i) {
    const size_t piece = std::min(pieces[i % pieces.size()], n - done);
    sha.update(data + done, piece);
    done += piece;
  }
  return sha.finish();
}

const std::vector<size_t>& referenceLengths() {
  static const std::vector<size_t> lengths = [] {
    std::vector<size_t> l;
    for (size_t i = 0; i <= 200; ++i) l.push_back(i);
    for (size_t n : {1000u, 4095u, 4096u, 4097u, 65536u + 7u, (1u << 20) + 13u, 3u << 20}) l.push_back(n);
    return l;
  }();
  return lengths;
}

constexpr size_t kReferenceDataSize = 3u << 20;

// Digests of every prefix in referenceLengths() of testData(), computed by
// Python's hashlib; empty when python3 cannot be run.
const std::vector<std::string>& referenceDigests() {
  static const std::vector<std::string> digests = [] {
    std::vector<std::string> out;
    test::TempDir dir;
    const std::string path = dir.file("data");
    test::writeFile(path, testData(kReferenceDataSize));
    std::string command =
        "python3 -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
        "[print(hashlib.sha1(d[:int(n)]).hexdigest()) for n in sys.argv[2:]]' ";
    command += path;
    for (size_t n : referenceLengths()) command += " " + std::to_string(n);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[128];
    while (pipe && fgets(line, sizeof line, pipe.get())) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    pipe.reset();
    if (out.size() != referenceLengths().size()) out.clear();
    return out;
  }();
  return digests;
}

class Sha1Test : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    // Not an environment skip: on such a processor the CTest test
    // unit.sha1_hardware_path runs the hardware path under a CPU emulator,
    // and fails in a strict run when it cannot.
    if (GetParam() == Impl::Hardware && !Sha1::hardwareAvailable())
      GTEST_SKIP() << "this processor has no SHA extensions; unit.sha1_hardware_path checks them";
    Sha1::forcePortable(GetParam() == Impl::Portable);
  }
  void TearDown() override { Sha1::forcePortable(false); }
};

TEST_P(Sha1Test, StandardVectors) {
  struct Case {
    std::string message;
    size_t repeat;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.repeat; ++i) message += c.message;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {1}, {7, 1000}, {64}}) {
      EXPECT_EQ(hex(hashInPieces(bytes, message.size(), pieces)), c.digest)
          << c.message.substr(0, 8) << " x" << c.repeat << " in " << pieces.size() << " piece sizes";
    }
  }
}

// Every length around the padding boundaries (55, 56, 63, 64...) and a few
// large ones, fed whole and in uneven pieces that leave the partial block at
// every fill level.
TEST_P(Sha1Test, MatchesHashlib) {
  const std::vector<std::string>& expected = referenceDigests();
  if (expected.empty()) QV_SKIP_FOR_ENVIRONMENT("python3 with hashlib is not available");
  const std::vector<uint8_t> data = testData(kReferenceDataSize);
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {1}, {3}, {63}, {64}, {65}, {1, 63, 64, 65, 3, 128, 129}, {4096, 5, 70000},
  };
  const std::vector<size_t>& lengths = referenceLengths();
  for (size_t i = 0; i < lengths.size(); ++i) {
    for (const auto& pieces : chunkings) {
      // Byte-at-a-time over megabytes tells nothing new and is slow under sanitizers.
      if (lengths[i] > 70000 && !pieces.empty() && pieces[0] < 64) continue;
      ASSERT_EQ(hex(hashInPieces(data.data(), lengths[i], pieces)), expected[i])
          << "length " << lengths[i] << ", first piece size " << (pieces.empty() ? lengths[i] : pieces[0]);
    }
  }
}

// finish() starts over and reset() drops what was fed, so one object can hash
// message after message.
TEST_P(Sha1Test, StartsOverAfterFinishAndReset) {
  const std::vector<uint8_t> data = testData(300);
  Sha1 fresh;
  fresh.update(data.data(), data.size());
  const Sha1::Digest expected = fresh.finish();

  Sha1 sha;
  sha.update(data.data(), 100);  // leaves a partial block behind
  sha.finish();
  sha.update(nullptr, 0);
  sha.update(data.data(), data.size());
  EXPECT_EQ(sha.finish(), expected);
  EXPECT_EQ(hex(sha.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  sha.update(data.data(), 77);
  sha.reset();
  sha.update(data.data(), data.size());
  EXPECT_EQ(sha.finish(), expected);
}

INSTANTIATE_TEST_SUITE_P(Implementations, Sha1Test, ::testing::Values(Impl::Hardware, Impl::Portable),
                         [](const ::testing::TestParamInfo<Impl>& param) {
                           return param.param == Impl::Hardware ? "Hardware" : "Portable";
                         });

// Both implementations keep the state in the same form, so switching between
// them in the middle of a message changes nothing.
TEST(Sha1, ImplementationsShareState) {
  if (!Sha1::hardwareAvailable())
    GTEST_SKIP() << "this processor has no SHA extensions; unit.sha1_hardware_path checks them";
  const std::vector<uint8_t> data = testData(64 * 40 + 17);
  Sha1 reference;
  reference.update(data.data(), data.size());
  const Sha1::Digest expected = reference.finish();
  for (bool portableFirst : {false, true}) {
    Sha1::forcePortable(portableFirst);
    Sha1 sha;
    sha.update(data.data(), 64 * 20 + 5);
    Sha1::forcePortable(!portableFirst);
    sha.update(data.data() + 64 * 20 + 5, data.size() - (64 * 20 + 5));
    EXPECT_EQ(sha.finish(), expected) << "portable first: " << portableFirst;
  }
  Sha1::forcePortable(false);
}

}  // namespace
}  // namespace qv
