// Signature checks per second, and for scale our own single-scalar ladder
// (what one X25519 operation costs: 255 ladder steps and one inversion).
// Usage: bench_signature [SECONDS_PER_PASS] [PASSES]
// Prints "name value" lines, one per pass and name: operations per second,
// and, on x86-64, time-stamp counter ticks per operation (name-ticks).
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "package_signer.h"
#include "pkgfile/montgomery_ladder.h"
#include "pkgfile/signature_check.h"
#include "bench_support.h"

namespace {

using bench::now;

struct Rate {
  double perSecond;
  double ticks;  // per operation; 0 where there is no time-stamp counter
};

uint64_t ticksNow() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// Runs step in batches until seconds have passed.
template <typename Step>
Rate rate(double seconds, Step step) {
  long count = 0;
  const double start = now();
  const uint64_t startTicks = ticksNow();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) step();
    count += 16;
    elapsed = now() - start;
  } while (elapsed < seconds);
  const uint64_t ticks = ticksNow() - startTicks;
  return {static_cast<double>(count) / elapsed, static_cast<double>(ticks) / static_cast<double>(count)};
}

void print(const char* name, const Rate& r) {
  std::printf("%s %.1f\n", name, r.perSecond);
  if (r.ticks > 0) std::printf("%s-ticks %.0f\n", name, r.ticks);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 1;
  qv::PrivateKey key;
  std::array<uint8_t, 32> publicKey;
  uint8_t digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t signature[qv::kSignatureSize];
  if (!qv::generatePrivateKey(key) || !qv::derivePublicKey(key, publicKey) ||
      !qv::signDigest(key, digest, signature)) {
    std::fprintf(stderr, "bench_signature: cannot make a signature\n");
    return 1;
  }
  volatile bool sink = false;
  uint8_t scalar[32];
  for (int i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(i * 29 + 5);
  scalar[0] &= 248;
  scalar[31] = static_cast<uint8_t>((scalar[31] & 127) | 64);
  const qv::FieldElement u = qv::field25519::fromSmall(qv::kBaseU);

  for (int pass = 0; pass < passes; ++pass) {
    print("signature-check", rate(seconds, [&] {
            bool ok = qv::checkSignatureEquation(digest, signature, publicKey.data());
            if (!ok) std::abort();
            sink = ok;
          }));
    print("own-single-ladder", rate(seconds, [&] {
            qv::XPoint kP, k1P;
            qv::curve25519::ladder(kP, k1P, scalar, u);
            uint8_t out[32];
            qv::curve25519::encodeU(out, kP);
            sink = out[0] != 0;
          }));
    std::fflush(stdout);
  }
  return 0;
}
