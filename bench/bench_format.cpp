// One run of the ext2 formatter, or of the bare write pattern it is held
// against, on a target (a sparse image file or a block device) that the
// caller prepared; prints the name and the seconds it took.
//
//   bench_format TARGET BLOCKS ours|bare
//
// "ours" formats BLOCKS blocks of 4 KiB with journal, step by step, as the
// installer does. "bare" writes as many 4 KiB blocks as the formatter writes
// for that size, one after the other from the start of the target, with an
// fdatasync after every 16: the cost of the write pattern alone.
//
// TARGET must be a regular file or a loop device (major 7); anything else,
// a disk of this machine above all, is refused with one line on standard
// error and exit status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "disk/ext2_formatter.h"
#include "disk/ext2_geometry.h"
#include "bench_support.h"

namespace {

using bench::now;

bool formatOnce(qv::UniqueFd fd, uint64_t bytes) {
  qv::Ext2Formatter formatter(std::move(fd), bytes, "system", 0, true);
  int r;
  do {
    r = formatter.step();
  } while (r != qv::SteppedJob::kFailed && r != qv::SteppedJob::kFinished);
  return r == qv::SteppedJob::kFinished;
}

bool writeBare(int fd, uint32_t blocks) {
  static uint8_t block[qv::kExt2BlockSize];
  for (uint32_t i = 0; i < blocks; ++i) {
    std::memset(block, static_cast<int>(i & 0xFF), 8);
    if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return false;
    if ((i + 1) % 16 == 0 && ::fdatasync(fd) != 0) return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// Looked at through an O_PATH descriptor, which opens nothing: opening some
// devices already does something.
bool acceptableTarget(const char* path, struct stat& checked) {
  qv::UniqueFd probe(::open(path, O_PATH | O_CLOEXEC));
  if (!probe || ::fstat(probe.get(), &checked) != 0) {
    std::fprintf(stderr, "bench_format: %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (S_ISREG(checked.st_mode) || (S_ISBLK(checked.st_mode) && major(checked.st_rdev) == 7))
    return true;
  std::fprintf(stderr, "bench_format: %s is neither a regular file nor a loop device; refused\n",
               path);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_format TARGET BLOCKS ours|bare\n", stderr);
    return 2;
  }
  const std::string mode = argv[3];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) * qv::kExt2BlockSize;
  const uint32_t written = qv::ext2Geometry(bytes, true).metadataBlocks;
  struct stat checked;
  if (!acceptableTarget(argv[1], checked)) return 2;
  qv::UniqueFd fd(::open(argv[1], O_RDWR | O_CLOEXEC));
  if (!fd) {
    std::perror(argv[1]);
    return 1;
  }
  // The same file as the one checked, not one put in its place meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !sameFile(st, checked)) {
    std::fprintf(stderr, "bench_format: %s changed while it was opened; refused\n", argv[1]);
    return 2;
  }
  const double start = now();
  const bool done = mode == "ours" ? formatOnce(std::move(fd), bytes) : writeBare(fd.get(), written);
  const double seconds = now() - start;
  if (!done) {
    std::fprintf(stderr, "bench_format: %s failed\n", mode.c_str());
    return 1;
  }
  std::printf("%s %u %.6f\n", mode.c_str(), written, seconds);
  return 0;
}
