// One run of the ext2 formatter, or of the bare write pattern it is held
// against, on a target (a sparse image file or a block device) that the
// caller prepared; prints the name and the seconds it took. Or every pass on
// a loop device of its own.
//
//   bench_format TARGET BLOCKS ours|bare
//   bench_format loop BACKING BLOCKS PASSES
//
// "ours" formats BLOCKS blocks of 4 KiB with journal, step by step, as the
// installer does. "bare" writes as many 4 KiB blocks as the formatter writes
// for that size, one after the other from the start of the target, with an
// fdatasync after every 16: the cost of the write pattern alone.
//
// TARGET must be a regular file or a loop device (major 7); anything else,
// a disk of this machine above all, is refused with one line on standard
// error and exit status 2.
//
// "loop" attaches a loop device over the regular file BACKING (which it
// makes BLOCKS blocks long), held open and cleared automatically when its
// last holder closes it, so that it goes with this program however it ends.
// Each of PASSES passes empties the device and formats it with ours, then
// with the bare pattern, each in the test sandbox whose /dev holds this loop
// device as its only disk ("/dev/sda2"), and then with mke2fs -t ext3 from
// outside; it prints one line a pass: "ours T bare T mke2fs T WRITTEN".
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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
#include "sandbox.h"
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

// One run of ours or bare on the sandbox's /dev/sda2, timed inside; the
// seconds come back through a pipe. Negative when it failed.
double inSandbox(const qv::test::SandboxOptions& options, uint64_t bytes, bool ours,
                 uint32_t written) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  qv::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const int rc = qv::test::runInSandbox(options, [&] {
    readEnd.reset();
    qv::UniqueFd fd(::open("/dev/sda2", O_RDWR | O_CLOEXEC));
    if (!fd) return 1;
    const double start = now();
    const bool done = ours ? formatOnce(std::move(fd), bytes) : writeBare(fd.get(), written);
    const double seconds = now() - start;
    if (!done) return 2;
    return ::write(writeEnd.get(), &seconds, sizeof seconds) == sizeof seconds ? 0 : 3;
  });
  writeEnd.reset();
  double seconds = -1;
  if (rc != 0 || ::read(readEnd.get(), &seconds, sizeof seconds) != sizeof seconds) {
    std::fprintf(stderr, "bench_format: %s in the sandbox failed (%d)\n", ours ? "ours" : "bare", rc);
    return -1;
  }
  return seconds;
}

int loopPasses(const char* backingPath, uint64_t blocks, int passes) {
  const uint64_t bytes = blocks * qv::kExt2BlockSize;
  const uint32_t written = qv::ext2Geometry(bytes, true).metadataBlocks;
  qv::UniqueFd backing(::open(backingPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!backing || ::ftruncate(backing.get(), static_cast<off_t>(bytes)) != 0) {
    std::perror(backingPath);
    return 1;
  }
  qv::test::LoopDevice loop(backingPath, false);
  if (!loop.valid()) {
    std::fprintf(stderr, "bench_format: no loop device over %s\n", backingPath);
    return 1;
  }
  qv::UniqueFd device(::open(loop.path().c_str(), O_RDWR | O_CLOEXEC));
  qv::test::SandboxOptions options;
  options.devices = {{"/dev/sda2", loop.device()}};
  const std::string mke2fs = "mke2fs -q -F -t ext3 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 '" +
                             loop.path() + "' " + std::to_string(blocks) + " >/dev/null";
  // An empty device: the backing file's blocks dropped (its size stays),
  // then the device's own cache.
  auto empty = [&] {
    return device && ::ftruncate(backing.get(), 0) == 0 &&
           ::ftruncate(backing.get(), static_cast<off_t>(bytes)) == 0 &&
           ::ioctl(device.get(), BLKFLSBUF, 0) == 0;
  };
  for (int pass = 0; pass < passes; ++pass) {
    double times[3];
    for (int who = 0; who < 3; ++who) {
      if (!empty()) {
        std::perror("emptying the loop device");
        return 1;
      }
      if (who < 2) {
        times[who] = inSandbox(options, bytes, who == 0, written);
      } else {
        const double start = now();
        const int rc = std::system(mke2fs.c_str());
        times[who] = rc == 0 ? now() - start : -1;
      }
      if (times[who] < 0) return 1;
    }
    std::printf("ours %.6f bare %.6f mke2fs %.6f %u\n", times[0], times[1], times[2], written);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "loop") == 0) {
    if (!qv::test::sandboxUnavailableReason().empty()) {
      std::fprintf(stderr, "bench_format: %s\n", qv::test::sandboxUnavailableReason().c_str());
      return 2;
    }
    return loopPasses(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (argc != 4) {
    std::fputs("usage: bench_format TARGET BLOCKS ours|bare | loop BACKING BLOCKS PASSES\n", stderr);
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
