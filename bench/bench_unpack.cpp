// Unpacks one package file the way an install does and commits the plan:
// the reader hashes everything, the files part is inflated and every file
// staged beside its target, the signature is checked and the staged files
// are renamed into place. Targets are relative to the working directory, which
// bench/run-unpack sets to a tmpfs. Prints the best time in seconds of PASSES
// runs; each run starts from an empty destination (emptied outside the timed
// region).
//
//   bench_unpack PACKAGE DESTINATION [PASSES]
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "pkg/file_plan.h"
#include "pkg/package_database.h"
#include "pkgfile/package_contents.h"
#include "pkgfile/package_file_reader.h"
#include "pkgfile/package_header_parser.h"
#include "bench_support.h"

namespace {

using bench::now;

const char* destinationRoot = nullptr;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (std::string(path) != destinationRoot) remove(path);
  return 0;
}

bool installOnce(const char* package, double& seconds) {
  nftw(destinationRoot, removeEntry, 64, FTW_DEPTH | FTW_PHYS);
  double start = now();
  qv::UniqueFd fd(open(package, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    qv::reportSystemError(package);
    return false;
  }
  qv::PackageFileReader reader(fd.get(), true);
  reader.acceptParts({qv::kPartHeader, qv::kPartFiles, qv::kPartSignature});
  qv::InstalledPackage p;
  if (reader.nextPart() != qv::kPartHeader || !qv::parsePackageHeader(reader, p) ||
      reader.partType() != qv::kPartFiles) {
    fprintf(stderr, "%s: not a package with a files part\n", package);
    return false;
  }
  qv::FilePlan plan;
  if (!qv::unpackFiles(p, plan, reader, true)) return false;
  reader.nextPart();
  if (reader.partType() != qv::kPartSignature || !reader.verifySignature()) {
    fprintf(stderr, "%s: signature does not verify\n", package);
    return false;
  }
  plan.commit();
  seconds = now() - start;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_unpack PACKAGE DESTINATION [PASSES]\n");
    return 2;
  }
  int passes = argc > 3 ? atoi(argv[3]) : 1;
  destinationRoot = argv[2];
  if (chdir(destinationRoot) != 0) {
    qv::reportSystemError(destinationRoot);
    return 1;
  }
  qv::PackageDatabase::instance().quiet = true;
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    double seconds = 0;
    if (!installOnce(argv[1], seconds)) return 1;
    if (seconds < best) best = seconds;
  }
  printf("%.6f\n", best);
  return 0;
}
