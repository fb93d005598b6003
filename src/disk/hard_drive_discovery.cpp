#include "disk/hard_drive_discovery.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "disk/disk_target.h"
#include "ui/console.h"

namespace qv {

namespace {

constexpr unsigned long kSearchTicks = 20;
static_assert(CDROM_DRIVE_STATUS == 0x5326);

// A device that opens and refuses the CD-ROM status request is a hard drive
// (or a memory stick, which is taken as one too).
bool isHardDrive(const DiskTarget& row) {
  UniqueFd fd(retryOnEintr([&] { return ::open(row.devicePath, O_RDONLY | O_CLOEXEC); }));
  if (!fd) return false;
  return ::ioctl(fd.get(), CDROM_DRIVE_STATUS, 0) < 0;
}

const DiskTarget* walkDriveTable() {
  for (const DiskTarget& row : driveTable())
    if (isHardDrive(row)) return &row;
  return nullptr;
}

}  // namespace

bool discoverHardDrive(InstallContext& context) {
  std::puts("");
  beginProgress("Looking for harddrives...");
  const unsigned long start = progressTicks();
  // The limit is tested before each walk, so a walk once begun is finished.
  while (context.drive == nullptr && progressTicks() - start < kSearchTicks)
    context.drive = walkDriveTable();
  endProgress();
  if (context.drive == nullptr) {
    std::puts("\nFATAL ERROR: no harddrives found");
    return false;
  }
  std::puts("");
  std::printf("Found harddrive as %s\n", context.drive->label);
  return true;
}

}  // namespace qv
