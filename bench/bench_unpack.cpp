// Unpacks one package file the way an install does and commits the plan:
// the reader hashes everything, the files part is inflated and every file
// staged beside its target, the signature is checked and the staged files
// are renamed into place. Targets are relative to the working directory, the
// destination. Prints the best time in seconds of PASSES runs; each run starts
// from an empty destination (emptied outside the timed region).
//
//   bench_unpack PACKAGE DESTINATION [PASSES]
//
// Emptying a directory is only safe in one this program made: DESTINATION
// must not exist (it is made, with a marker file naming it inside) or must be
// such a directory from an earlier run, marker included. Anything else is
// refused with exit status 2. The emptying never follows a link and never
// enters another file system.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/unique_fd.h"
#include "pkg/file_plan.h"
#include "pkg/package_contents.h"
#include "pkg/package_database.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/package_file_reader.h"
#include "bench_support.h"

namespace {

using bench::now;

// Left in place by the emptying; bench/run-unpack leaves it out of its comparison.
const char kMarker[] = ".bench-unpack";

std::string destinationRoot;
std::string markerPath;
bool emptied = true;

// The marker holds the directory's device and inode, so a marker copied into
// another directory does not count.
std::string identityOf(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

bool refuse(const std::string& why) {
  fprintf(stderr, "bench_unpack: %s: %s\n", destinationRoot.c_str(), why.c_str());
  return false;
}

// Makes the destination with its marker, or accepts one made so before.
bool claimDestination() {
  struct stat st;
  if (lstat(destinationRoot.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse(strerror(errno));
    if (mkdir(destinationRoot.c_str(), 0700) != 0 || lstat(destinationRoot.c_str(), &st) != 0)
      return refuse(strerror(errno));
    qv::UniqueFd marker(
        open(markerPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string identity = identityOf(st);
    if (!marker || !qv::writeFully(marker.get(), identity.data(), identity.size()))
      return refuse(std::string("cannot write its marker: ") + strerror(errno));
    return true;
  }
  if (!S_ISDIR(st.st_mode))
    return refuse("not a directory this program made; refusing to empty it");
  std::string text;
  qv::UniqueFd marker(open(markerPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat markerStat;
  char buffer[64];
  if (marker && fstat(marker.get(), &markerStat) == 0 && S_ISREG(markerStat.st_mode)) {
    ssize_t n = qv::readFully(marker.get(), buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  if (text != identityOf(st))
    return refuse(std::string("no ") + kMarker + " of this program in it; refusing to empty it");
  return true;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0 || path == markerPath) return 0;
  if (remove(path) != 0) emptied = false;
  return 0;
}

bool emptyDestination() {
  emptied = true;
  if (nftw(destinationRoot.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    emptied = false;
  if (!emptied) fprintf(stderr, "bench_unpack: %s could not be emptied\n", destinationRoot.c_str());
  return emptied;
}

bool installOnce(const char* package, double& seconds) {
  if (!emptyDestination()) return false;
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
  while (destinationRoot.size() > 1 && destinationRoot.back() == '/') destinationRoot.pop_back();
  markerPath = destinationRoot + "/" + kMarker;
  if (!claimDestination()) return 2;
  if (chdir(destinationRoot.c_str()) != 0) {
    qv::reportSystemError(destinationRoot.c_str());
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
