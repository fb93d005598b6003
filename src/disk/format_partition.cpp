/*
 * Opens a partition device, asks the kernel for its size in bytes and runs an Ext2Formatter over
 * it step by step. Both openers hand their descriptor to formatDevice, which owns it from then on
 * and turns the step results into output that fits diskOutputStyle(). The openers differ only in
 * whether a failed open is reported.
 */
#include "disk/format_partition.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/eintr.h"
#include "base/io.h"
#include "disk/disk_output.h"
#include "disk/ext2_formatter.h"

namespace qv {

bool formatPartition(const char* devicePath, const char* message) {
  UniqueFd fd(retryOnEintr([&] { return ::open(devicePath, O_RDWR | O_CLOEXEC); }));
  if (!fd) return false;
  uint64_t size = 0;
  ::ioctl(fd.get(), BLKGETSIZE64, &size);
  return formatDevice(std::move(fd), size, message);
}

bool formatExistingPartition(const char* devicePath, const char* message) {
  UniqueFd fd(retryOnEintr([&] { return ::open(devicePath, O_RDWR | O_CLOEXEC); }));
  if (!fd) {
    reportSystemError(devicePath);
    return false;
  }
  uint64_t size = 0;
  ::ioctl(fd.get(), BLKGETSIZE64, &size);
  return formatDevice(std::move(fd), size, message);
}

bool formatDevice(UniqueFd fd, uint64_t deviceBytes, const char* message) {
  const DiskOutputStyle style = diskOutputStyle();
  Ext2Formatter formatter(std::move(fd), deviceBytes, "system", 0, true);
  int reached = 0;
  for (;;) {
    const int r = formatter.step();
    if (r == SteppedJob::kFailed) {
      // The prints below may change errno, so the formatter's cause is kept and put back for
      // reportSystemError.
      const int cause = errno;
      if (style == DiskOutputStyle::Console) std::putchar('\n');
      // A line shows how far the formatting came.
      if (style == DiskOutputStyle::Lines) std::printf("%s %d%%\n", message, reached);
      std::fflush(stdout);
      errno = cause;
      reportSystemError("failed formatting");
      return false;
    }
    if (r == SteppedJob::kFinished) {
      if (style == DiskOutputStyle::Console) std::printf("\r%s 100%%\n", message);
      if (style == DiskOutputStyle::Lines) std::printf("%s 100%%\n", message);
      std::fflush(stdout);
      return true;
    }
    // If steps return 40, then 41, then kFailed, the Lines style prints 41%.
    reached = r;
    if (style == DiskOutputStyle::Console) {
      // The carriage return redraws the line in place; as no newline follows, the flush makes it
      // show.
      std::printf("\r%s %d%%", message, r);
      std::fflush(stdout);
    }
  }
}

}  // namespace qv
