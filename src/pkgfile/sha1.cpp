#include "pkgfile/sha1.h"

#include <atomic>
#include <cstring>

#include "base/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_SHA1_X86 1
#else
#define QV_SHA1_X86 0
#endif

namespace qv {

namespace {

constexpr size_t kBlockSize = 64;
constexpr uint32_t kInitialState[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// Both implementations take a whole run of blocks, so the state stays in
// registers from one block to the next.
using BlockFunction = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The rounds are written out with the five working variables renamed instead
// of shifted, and the message schedule lives in a 16-word ring: w[t & 15]
// becomes W(t) just before round t needs it.
#define QV_SHA1_LOAD(t) w[t] = loadBe32(data + 4 * (t))
#define QV_SHA1_EXPAND(t) \
  (w[(t) & 15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

// Choice: (b & c) | (~b & d), written with one operation less.
#define QV_SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QV_SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
// Majority: the two terms never share a set bit, so they can be added, which
// lets the compiler fold them into the sum in any order.
#define QV_SHA1_F2(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

#define QV_SHA1_ROUND(a, b, c, d, e, f, k, wt) \
  do {                                          \
    (e) += rotl(a, 5) + f(b, c, d) + (k) + (wt); \
    (b) = rotl(b, 30);                          \
  } while (0)

#define QV_SHA1_R0(a, b, c, d, e, t) QV_SHA1_ROUND(a, b, c, d, e, QV_SHA1_F0, 0x5A827999u, QV_SHA1_LOAD(t))
#define QV_SHA1_R0X(a, b, c, d, e, t) QV_SHA1_ROUND(a, b, c, d, e, QV_SHA1_F0, 0x5A827999u, QV_SHA1_EXPAND(t))
#define QV_SHA1_R1(a, b, c, d, e, t) QV_SHA1_ROUND(a, b, c, d, e, QV_SHA1_F1, 0x6ED9EBA1u, QV_SHA1_EXPAND(t))
#define QV_SHA1_R2(a, b, c, d, e, t) QV_SHA1_ROUND(a, b, c, d, e, QV_SHA1_F2, 0x8F1BBCDCu, QV_SHA1_EXPAND(t))
#define QV_SHA1_R3(a, b, c, d, e, t) QV_SHA1_ROUND(a, b, c, d, e, QV_SHA1_F1, 0xCA62C1D6u, QV_SHA1_EXPAND(t))

// Five rounds starting at t; after five renamings the variables are back in
// their places.
#define QV_SHA1_FIVE(R, t)       \
  R(a, b, c, d, e, (t));         \
  R(e, a, b, c, d, (t) + 1);     \
  R(d, e, a, b, c, (t) + 2);     \
  R(c, d, e, a, b, (t) + 3);     \
  R(b, c, d, e, a, (t) + 4)

void portableBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  uint32_t w[16];
  for (; blocks > 0; --blocks, data += kBlockSize) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    QV_SHA1_FIVE(QV_SHA1_R0, 0);
    QV_SHA1_FIVE(QV_SHA1_R0, 5);
    QV_SHA1_FIVE(QV_SHA1_R0, 10);
    QV_SHA1_R0(a, b, c, d, e, 15);
    QV_SHA1_R0X(e, a, b, c, d, 16);
    QV_SHA1_R0X(d, e, a, b, c, 17);
    QV_SHA1_R0X(c, d, e, a, b, 18);
    QV_SHA1_R0X(b, c, d, e, a, 19);
    QV_SHA1_FIVE(QV_SHA1_R1, 20);
    QV_SHA1_FIVE(QV_SHA1_R1, 25);
    QV_SHA1_FIVE(QV_SHA1_R1, 30);
    QV_SHA1_FIVE(QV_SHA1_R1, 35);
    QV_SHA1_FIVE(QV_SHA1_R2, 40);
    QV_SHA1_FIVE(QV_SHA1_R2, 45);
    QV_SHA1_FIVE(QV_SHA1_R2, 50);
    QV_SHA1_FIVE(QV_SHA1_R2, 55);
    QV_SHA1_FIVE(QV_SHA1_R3, 60);
    QV_SHA1_FIVE(QV_SHA1_R3, 65);
    QV_SHA1_FIVE(QV_SHA1_R3, 70);
    QV_SHA1_FIVE(QV_SHA1_R3, 75);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

#undef QV_SHA1_FIVE
#undef QV_SHA1_R3
#undef QV_SHA1_R2
#undef QV_SHA1_R1
#undef QV_SHA1_R0X
#undef QV_SHA1_R0
#undef QV_SHA1_ROUND
#undef QV_SHA1_F2
#undef QV_SHA1_F1
#undef QV_SHA1_F0
#undef QV_SHA1_EXPAND
#undef QV_SHA1_LOAD

#if QV_SHA1_X86

bool detectHardware() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

// Each group is four rounds with one vector of message words. The schedule
// for W(j+1), W(j+2) and W(j+3) advances by one step in group j: msg1 starts
// a vector, the xor adds its middle term, msg2 completes it one group before
// it is used. abcd keeps A, B, C, D with A in the top lane; e carries E plus
// the message words in the top lane, and nexte derives the next E from the
// A of four rounds earlier (prev).
#define QV_SHA1NI_GROUP(func, wj)          \
  e = _mm_sha1nexte_epu32(prev, wj);      \
  prev = abcd;                            \
  abcd = _mm_sha1rnds4_epu32(abcd, e, func)
#define QV_SHA1NI_MSG1(wj3, wj) wj3 = _mm_sha1msg1_epu32(wj3, wj)
#define QV_SHA1NI_XOR(wj2, wj) wj2 = _mm_xor_si128(wj2, wj)
#define QV_SHA1NI_MSG2(wj1, wj) wj1 = _mm_sha1msg2_epu32(wj1, wj)
// A group in the middle, where all three schedule steps run.
#define QV_SHA1NI_FULL(func, wj, wj1, wj2, wj3) \
  QV_SHA1NI_GROUP(func, wj);                    \
  QV_SHA1NI_MSG1(wj3, wj);                      \
  QV_SHA1NI_XOR(wj2, wj);                       \
  QV_SHA1NI_MSG2(wj1, wj)

__attribute__((target("sha,sse4.1,ssse3"))) void hardwareBlocks(uint32_t state[5], const uint8_t* data,
                                                                 size_t blocks) {
  // Words in big-endian order within each 32-bit lane, and the first word in
  // the top lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

  for (; blocks > 0; --blocks, data += kBlockSize) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);
    __m128i prev = abcd;

    // Rounds 0-3: E comes straight from the state.
    e = _mm_add_epi32(e, w0);
    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
    // Rounds 4-15: the schedule starts up as the first words arrive.
    QV_SHA1NI_GROUP(0, w1);
    QV_SHA1NI_MSG1(w0, w1);
    QV_SHA1NI_GROUP(0, w2);
    QV_SHA1NI_MSG1(w1, w2);
    QV_SHA1NI_XOR(w0, w2);
    QV_SHA1NI_FULL(0, w3, w0, w1, w2);
    // Rounds 16-67.
    QV_SHA1NI_FULL(0, w0, w1, w2, w3);
    QV_SHA1NI_FULL(1, w1, w2, w3, w0);
    QV_SHA1NI_FULL(1, w2, w3, w0, w1);
    QV_SHA1NI_FULL(1, w3, w0, w1, w2);
    QV_SHA1NI_FULL(1, w0, w1, w2, w3);
    QV_SHA1NI_FULL(1, w1, w2, w3, w0);
    QV_SHA1NI_FULL(2, w2, w3, w0, w1);
    QV_SHA1NI_FULL(2, w3, w0, w1, w2);
    QV_SHA1NI_FULL(2, w0, w1, w2, w3);
    QV_SHA1NI_FULL(2, w1, w2, w3, w0);
    QV_SHA1NI_FULL(2, w2, w3, w0, w1);
    QV_SHA1NI_FULL(3, w3, w0, w1, w2);
    QV_SHA1NI_FULL(3, w0, w1, w2, w3);
    // Rounds 68-79: the last vectors are completed, nothing new starts.
    QV_SHA1NI_GROUP(3, w1);
    QV_SHA1NI_XOR(w3, w1);
    QV_SHA1NI_MSG2(w2, w1);
    QV_SHA1NI_GROUP(3, w2);
    QV_SHA1NI_MSG2(w3, w2);
    QV_SHA1NI_GROUP(3, w3);

    e = _mm_sha1nexte_epu32(prev, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }

  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

#undef QV_SHA1NI_FULL
#undef QV_SHA1NI_MSG2
#undef QV_SHA1NI_XOR
#undef QV_SHA1NI_MSG1
#undef QV_SHA1NI_GROUP

#else

bool detectHardware() { return false; }

#endif

std::atomic<bool> portableForced{false};

BlockFunction blockFunction() {
#if QV_SHA1_X86
  if (Sha1::hardwareAvailable() && !portableForced.load(std::memory_order_relaxed)) return hardwareBlocks;
#endif
  return portableBlocks;
}

}  // namespace

bool Sha1::hardwareAvailable() {
  static const bool available = detectHardware();
  return available;
}

void Sha1::forcePortable(bool portable) { portableForced.store(portable, std::memory_order_relaxed); }

void Sha1::reset() {
  std::memcpy(state_, kInitialState, sizeof state_);
  blockFill_ = 0;
  totalBytes_ = 0;
}

void Sha1::update(const uint8_t* data, size_t n) {
  if (n == 0) return;
  totalBytes_ += n;
  const BlockFunction blocks = blockFunction();
  if (blockFill_ > 0) {
    const size_t take = n < kBlockSize - blockFill_ ? n : kBlockSize - blockFill_;
    std::memcpy(block_ + blockFill_, data, take);
    blockFill_ += take;
    data += take;
    n -= take;
    if (blockFill_ < kBlockSize) return;
    blocks(state_, block_, 1);
    blockFill_ = 0;
  }
  // Whole blocks straight from the caller's buffer, without copying.
  const size_t whole = n / kBlockSize;
  if (whole > 0) {
    blocks(state_, data, whole);
    data += whole * kBlockSize;
    n -= whole * kBlockSize;
  }
  if (n > 0) {
    std::memcpy(block_, data, n);
    blockFill_ = n;
  }
}

Sha1::Digest Sha1::finish() {
  const uint64_t bitLength = totalBytes_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the 64-bit length: one or
  // two blocks.
  uint8_t tail[2 * kBlockSize] = {};
  std::memcpy(tail, block_, blockFill_);
  tail[blockFill_] = 0x80;
  const size_t tailSize = blockFill_ < kBlockSize - 8 ? kBlockSize : 2 * kBlockSize;
  storeBe64(tail + tailSize - 8, bitLength);
  blockFunction()(state_, tail, tailSize / kBlockSize);

  Digest digest;
  for (size_t i = 0; i < 5; ++i) storeBe32(digest.data() + 4 * i, state_[i]);
  reset();
  return digest;
}

}  // namespace qv
