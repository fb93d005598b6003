// Hashes one file with both SHA-1 implementations, reading it the way the
// package reader meets its data (plain reads into a fixed buffer), and prints
// per implementation: name, digest, best time in seconds of several passes.
// bench/run-sha1 sets this beside sha1sum on the same file.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "pkgfile/sha1.h"
#include "bench_support.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;

using bench::now;

using bench::hex;

bool hashFile(const char* path, uint8_t* buffer, qv::Sha1::Digest& digest) {
  qv::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    qv::reportSystemError(path);
    return false;
  }
  qv::Sha1 sha;
  for (;;) {
    const ssize_t got = qv::readFully(fd.get(), buffer, kBufferSize);
    if (got < 0) {
      qv::reportSystemError("read");
      return false;
    }
    if (got == 0) break;
    sha.update(buffer, static_cast<size_t>(got));
  }
  digest = sha.finish();
  return true;
}

bool run(const char* name, const char* path, int passes, uint8_t* buffer) {
  qv::Sha1::Digest digest{};
  double best = 0;
  for (int i = 0; i < passes; ++i) {
    const double start = now();
    if (!hashFile(path, buffer, digest)) return false;
    const double elapsed = now() - start;
    if (i == 0 || elapsed < best) best = elapsed;
  }
  printf("%s %s %.6f\n", name, hex(digest).c_str(), best);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc == 3 ? atoi(argv[2]) : 3;
  if (passes < 1) {
    fprintf(stderr, "%s: PASSES must be at least 1\n", argv[0]);
    return 2;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
  if (qv::Sha1::hardwareAvailable()) {
    qv::Sha1::forcePortable(false);
    if (!run("hardware", argv[1], passes, buffer.get())) return 1;
  } else {
    printf("hardware unavailable 0\n");
  }
  qv::Sha1::forcePortable(true);
  if (!run("portable", argv[1], passes, buffer.get())) return 1;
  return 0;
}
