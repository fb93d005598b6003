// Signature checks per second, and for scale our own single-scalar ladder
// (what one X25519 operation costs: 255 ladder steps and one inversion).
// Usage: bench_signature [SECONDS_PER_PASS] [PASSES]
// Prints "name operations-per-second" lines, one per pass and name.
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "package_signer.h"
#include "pkgfile/signature_check.h"
#include "pkgfile/two_scalar_ladder.h"
#include "bench_support.h"

namespace {

using bench::now;

// Runs step in batches until seconds have passed; returns operations per second.
template <typename Step>
double rate(double seconds, Step step) {
  long count = 0;
  const double start = now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) step();
    count += 16;
    elapsed = now() - start;
  } while (elapsed < seconds);
  return static_cast<double>(count) / elapsed;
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
    double checks = rate(seconds, [&] {
      bool ok = qv::checkSignatureEquation(digest, signature, publicKey.data());
      if (!ok) std::abort();
      sink = ok;
    });
    std::printf("signature-check %.1f\n", checks);
    double ladders = rate(seconds, [&] {
      qv::XPoint kP, k1P;
      qv::curve25519::ladder(kP, k1P, scalar, u);
      uint8_t out[32];
      qv::curve25519::encodeU(out, kP);
      sink = out[0] != 0;
    });
    std::printf("own-single-ladder %.1f\n", ladders);
    std::fflush(stdout);
  }
  return 0;
}
