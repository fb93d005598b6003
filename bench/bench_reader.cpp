// Reads one package file through PackageFileReader the way an install does:
// every part skipped with the running digest on and a copy of every byte
// written out. Prints one line per setting: name, the digest at the end (it
// covers everything after the file header), best time in seconds of several
// passes. bench/run-reader builds the file and sets this beside sha1sum.
//
//   bench_reader PACKAGE COPY_PATH [PASSES]
//
// Settings: "copy-file" (hashing, copy written to COPY_PATH, created afresh
// before each pass, outside the timed region), "copy-null" (hashing, copy to
// /dev/null) and "hash-only" (hashing, no copy).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "pkgfile/package_file_reader.h"
#include "bench_support.h"

namespace {

using bench::now;

using bench::hex;

enum class Copy { File, Null, None };

// One pass; false when a descriptor cannot be opened or the parts are not the
// three the benchmark file has.
bool readOnce(const char* package, const char* copyPath, Copy copy, double& seconds,
              qv::Sha1::Digest& digest) {
  qv::UniqueFd copyFd;
  if (copy == Copy::File) {
    unlink(copyPath);
    copyFd.reset(open(copyPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  } else if (copy == Copy::Null) {
    copyFd.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  if (copy != Copy::None && !copyFd) {
    qv::reportSystemError(copy == Copy::File ? copyPath : "/dev/null");
    return false;
  }
  qv::UniqueFd fd(open(package, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    qv::reportSystemError(package);
    return false;
  }

  const double start = now();
  qv::PackageFileReader reader(fd.get(), /*hashing=*/true, copyFd.get());
  reader.acceptParts({qv::kPartHeader, qv::kPartFiles, qv::kPartSignature});
  int parts = 0;
  while (reader.nextPart() >= 0) ++parts;
  seconds = now() - start;

  digest = reader.lastDigest();
  if (parts != 3) {
    fprintf(stderr, "%s: expected 3 parts, the reader found %d\n", package, parts);
    return false;
  }
  return true;
}

bool run(const char* name, const char* package, const char* copyPath, Copy copy, int passes) {
  qv::Sha1::Digest digest{};
  double best = 0;
  for (int i = 0; i < passes; ++i) {
    double seconds = 0;
    if (!readOnce(package, copyPath, copy, seconds, digest)) return false;
    if (i == 0 || seconds < best) best = seconds;
  }
  printf("%s %s %.6f\n", name, hex(digest).c_str(), best);
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s PACKAGE COPY_PATH [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc == 4 ? atoi(argv[3]) : 3;
  if (passes < 1) {
    fprintf(stderr, "%s: PASSES must be at least 1\n", argv[0]);
    return 2;
  }
  if (!run("copy-file", argv[1], argv[2], Copy::File, passes)) return 1;
  if (!run("copy-null", argv[1], argv[2], Copy::Null, passes)) return 1;
  if (!run("hash-only", argv[1], argv[2], Copy::None, passes)) return 1;
  return 0;
}
