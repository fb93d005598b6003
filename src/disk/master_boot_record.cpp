/*
 * Rewrites sector 0 of the target drive. partitionDisk opens the drive, gets its size and calls
 * writeMasterBootRecord, which reads the sector, has buildMasterBootRecord change it in memory and
 * writes it back whole; only then is the kernel asked to reread the table. partitionLayout does
 * the arithmetic alone, so the layout depends on nothing but the drive's size.
 */
#include "disk/master_boot_record.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "disk/disk_output.h"
#include "disk/disk_target.h"
#include "disk/mbr_boot_code.h"
#include "ui/console.h"

namespace qv {

namespace {

static_assert(BLKRRPART == 0x125F);

constexpr size_t kSignatureOffset = 510;

// Partition entry fields.
constexpr size_t kEntryStatus = 0;
constexpr size_t kEntryStartChs = 1;
constexpr size_t kEntryType = 4;
constexpr size_t kEntryEndChs = 5;
constexpr size_t kEntryFirstSector = 8;
constexpr size_t kEntrySectorCount = 12;

constexpr uint8_t kActive = 0x80;
constexpr uint8_t kLinuxType = 0x83;
// Cylinder-head-sector fields are not used to find the partitions; the first
// one's start is sector 1 (head 0, sector 2, cylinder 0), all others carry
// these fixed bytes whatever the geometry.
constexpr uint8_t kFirstStartChs[3] = {0x00, 0x02, 0x00};
constexpr uint8_t kFixedChs[3] = {0xF1, 0xFE, 0xFE};

bool hasBootSignature(const uint8_t* sector) {
  return sector[kSignatureOffset] == 0x55 && sector[kSignatureOffset + 1] == 0xAA;
}

// Each entry gets the Linux type and the same end bytes; only the status, the start bytes and the
// two sector numbers differ. The numbers are stored little-endian, as the table format demands.
void fillEntry(uint8_t* entry, uint8_t status, const uint8_t (&startChs)[3], uint32_t firstSector,
               uint32_t sectorCount) {
  entry[kEntryStatus] = status;
  std::memcpy(entry + kEntryStartChs, startChs, 3);
  entry[kEntryType] = kLinuxType;
  std::memcpy(entry + kEntryEndChs, kFixedChs, 3);
  storeLe32(entry + kEntryFirstSector, firstSector);
  storeLe32(entry + kEntrySectorCount, sectorCount);
}

}  // namespace

PartitionLayout partitionLayout(uint64_t driveBytes) {
  const uint64_t bytes = std::min(driveBytes, kLargestDriveBytes);
  // The cap keeps this cast from losing bits: 0x1FFFFFFFE00 / 512 is 0xFFFFFFFF, the largest
  // 32-bit count.
  const auto sectors = static_cast<uint32_t>(bytes / kSectorSize);
  // A drive of exactly 128 MiB has 262144 sectors: boot takes 1 to 65536, data starts at 65537 and
  // gets 196607.
  if (bytes >= kLargeDriveBytes)
    return {kBootPartitionStart, kBootPartitionSectors, kDataPartitionStart, sectors - kDataPartitionStart};
  // Unsigned arithmetic: a drive of less than one sector gets a count that
  // wraps around, and no usable partition.
  return {kBootPartitionStart, sectors - kBootPartitionStart, 0, 0};
}

void buildMasterBootRecord(uint8_t (&sector)[kSectorSize], uint64_t driveBytes) {
  if (!hasBootSignature(sector)) {
    // Clearing first leaves zeros, not old bytes, wherever the boot code does not reach.
    std::memset(sector, 0, kSectorSize);
    std::span<const uint8_t> code = mbrBootCode();
    std::copy(code.begin(), code.end(), sector);
    sector[kSignatureOffset] = 0x55;
    sector[kSignatureOffset + 1] = 0xAA;
  }
  const PartitionLayout layout = partitionLayout(driveBytes);
  uint8_t* table = sector + kPartitionTableOffset;
  // All four entries are cleared, so partitions of an earlier table vanish even when the boot code
  // is kept.
  std::memset(table, 0, 4 * kPartitionEntrySize);
  fillEntry(table, kActive, kFirstStartChs, layout.bootStart, layout.bootSectors);
  // dataStart is 0 only in the one-partition layout, where the second entry stays zero.
  if (layout.dataStart != 0)
    fillEntry(table + kPartitionEntrySize, 0, kFixedChs, layout.dataStart, layout.dataSectors);
}

bool writeMasterBootRecord(int fd, uint64_t driveBytes) {
  uint8_t sector[kSectorSize];
  ssize_t got = retryOnEintr([&] { return ::pread(fd, sector, sizeof sector, 0); });
  if (got != static_cast<ssize_t>(sizeof sector)) {
    if (got >= 0) errno = EIO;  // short: the drive is smaller than a sector
    reportSystemError("could not read MBR");
    return false;
  }
  buildMasterBootRecord(sector, driveBytes);
  ssize_t put = retryOnEintr([&] { return ::pwrite(fd, sector, sizeof sector, 0); });
  if (put != static_cast<ssize_t>(sizeof sector)) {
    // A short write sets no errno, so EIO gives the report a cause.
    if (put >= 0) errno = EIO;
    reportSystemError("could not write MBR");
    return false;
  }
  return true;
}

bool partitionDisk(const InstallContext& context) {
  // The Problems style drops the progress line; errors are still reported.
  const bool progress = diskOutputStyle() != DiskOutputStyle::Problems;
  if (progress) beginProgress("Creating partition...");
  bool written = false;
  UniqueFd fd(retryOnEintr([&] { return ::open(context.drive->devicePath, O_RDWR | O_CLOEXEC); }));
  if (!fd) {
    reportSystemError("could not open MBR");
  } else {
    uint64_t size = 0;
    ::ioctl(fd.get(), BLKGETSIZE64, &size);
    written = writeMasterBootRecord(fd.get(), size);
    if (written && ::ioctl(fd.get(), BLKRRPART, 0) != 0) reportSystemError("BLKRRPART");
  }
  fd.reset();
  if (progress) endProgress();
  return written;
}

}  // namespace qv
