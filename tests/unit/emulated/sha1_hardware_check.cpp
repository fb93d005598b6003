// The SHA-1 code path of the processor's SHA extensions, checked on its own:
// a static program without sanitizers, so that it also runs under a CPU
// emulator (qemu-x86_64 -cpu max) on a machine whose processor has no such
// extensions (run-sha1-hardware picks the way). The portable path it is
// compared with is checked against Python's hashlib by the unit tests.
//
// Exit status: 0 when every check passed on the hardware path, 1 when one
// failed, 3 when the processor (real or emulated) has no SHA extensions.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pkgfile/sha1.h"

namespace {

using qv::Sha1;

int failures = 0;
int checks = 0;

std::string hex(const Sha1::Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void expect(const std::string& got, const std::string& want, const std::string& what) {
  ++checks;
  if (got == want) return;
  ++failures;
  std::printf("FAIL %s: got %s, want %s\n", what.c_str(), got.c_str(), want.c_str());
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

// Feeds n bytes in pieces whose sizes cycle through pieces (one update when
// empty), with the implementation chosen for each piece by portableAt.
std::string digest(const uint8_t* data, size_t n, const std::vector<size_t>& pieces,
                   bool (*portableAt)(size_t piece) = nullptr) {
  Sha1 sha;
  Sha1::forcePortable(portableAt && portableAt(0));
  if (pieces.empty()) sha.update(data, n);
  for (size_t i = 0, done = 0; !pieces.empty() && done < n; ++i) {
    const size_t piece = std::min(pieces[i % pieces.size()], n - done);
    Sha1::forcePortable(portableAt && portableAt(i));
    sha.update(data + done, piece);
    done += piece;
  }
  // The last block is hashed by the implementation of the last piece.
  const std::string text = hex(sha.finish());
  Sha1::forcePortable(false);
  return text;
}

}  // namespace

int main() {
  if (!Sha1::hardwareAvailable()) {
    std::printf("sha1_hardware_check: this processor has no SHA extensions\n");
    return 3;
  }
  // The published vectors (FIPS 180-1 and the empty message), hardware path.
  const struct {
    std::string message;
    size_t repeat;
    const char* digest;
  } vectors[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& v : vectors) {
    std::string message;
    for (size_t i = 0; i < v.repeat; ++i) message += v.message;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {1}, {7, 1000}, {64}})
      expect(digest(bytes, message.size(), pieces), v.digest,
             v.message.substr(0, 8) + " x" + std::to_string(v.repeat) + " in pieces of " +
                 std::to_string(pieces.empty() ? message.size() : pieces[0]));
  }

  // Every length around the padding boundaries and a few large ones, whole
  // and in uneven pieces, against the portable path.
  const std::vector<uint8_t> data = testData((1u << 20) + 13);
  std::vector<size_t> lengths;
  for (size_t i = 0; i <= 200; ++i) lengths.push_back(i);
  for (size_t n : {1000u, 4095u, 4096u, 4097u, 65536u + 7u, (1u << 20) + 13u}) lengths.push_back(n);
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {1}, {3}, {63}, {64}, {65}, {1, 63, 64, 65, 3, 128, 129}, {4096, 5, 70000}};
  auto portable = [](size_t) { return true; };
  for (size_t n : lengths) {
    const std::string want = digest(data.data(), n, {}, portable);
    for (const auto& pieces : chunkings) {
      if (n > 70000 && !pieces.empty() && pieces[0] < 64) continue;
      expect(digest(data.data(), n, pieces), want,
             "length " + std::to_string(n) + " in pieces of " +
                 std::to_string(pieces.empty() ? n : pieces[0]));
    }
  }

  // Both paths keep the state in the same form: switching between them
  // within a message changes nothing.
  const size_t mixed = 64 * 40 + 17;
  const std::string want = digest(data.data(), mixed, {}, portable);
  expect(digest(data.data(), mixed, {64 * 3 + 5}, [](size_t i) { return i % 2 == 0; }), want,
         "portable first, then alternating");
  expect(digest(data.data(), mixed, {64 * 3 + 5}, [](size_t i) { return i % 2 == 1; }), want,
         "hardware first, then alternating");

  std::printf("sha1_hardware_check: %d of %d checks passed on the hardware path\n",
              checks - failures, checks);
  return failures ? 1 : 0;
}
