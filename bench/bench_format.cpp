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
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench_format TARGET BLOCKS ours|bare\n", stderr);
    return 2;
  }
  const std::string mode = argv[3];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) * qv::kExt2BlockSize;
  const uint32_t written = qv::ext2Geometry(bytes, true).metadataBlocks;
  qv::UniqueFd fd(::open(argv[1], O_RDWR | O_CLOEXEC));
  if (!fd) {
    std::perror(argv[1]);
    return 1;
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
