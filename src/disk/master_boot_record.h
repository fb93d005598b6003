#pragma once
// Sector 0 of the target drive: the boot program (kept when the sector
// already carries the boot signature, else the installer's own) and a
// partition table of one fixed layout, a 32 MiB active boot partition from
// sector 1 and a data partition over the rest, or one partition on drives
// smaller than 128 MiB.
#include <cstddef>
#include <cstdint>

#include "disk/install_context.h"

namespace qv {

constexpr size_t kSectorSize = 512;
constexpr size_t kPartitionTableOffset = 446;
constexpr size_t kPartitionEntrySize = 16;
constexpr uint64_t kLargeDriveBytes = 0x8000000;     // 128 MiB
constexpr uint64_t kLargestDriveBytes = 0x1FFFFFFFE00;  // sector numbers fit in 32 bits
constexpr uint32_t kBootPartitionStart = 1;
constexpr uint32_t kBootPartitionSectors = 0x10000;  // 32 MiB
constexpr uint32_t kDataPartitionStart = kBootPartitionStart + kBootPartitionSectors;

// Where the partitions of a drive of that many bytes lie, in sectors; the
// data partition has 0 sectors on a small drive.
struct PartitionLayout {
  uint32_t bootStart, bootSectors;
  uint32_t dataStart, dataSectors;
};
PartitionLayout partitionLayout(uint64_t driveBytes);

// Turns the sector as read into the sector to write for a drive of that many
// bytes (limited to kLargestDriveBytes).
void buildMasterBootRecord(uint8_t (&sector)[kSectorSize], uint64_t driveBytes);

// Reads sector 0 of the open drive, builds the new one and writes it back;
// reports "could not read MBR" or "could not write MBR" perror style.
bool writeMasterBootRecord(int fd, uint64_t driveBytes);

// Writes sector 0 of context.drive and asks the kernel to read the new table
// (a refusal is reported as "BLKRRPART" and is no failure), under the
// progress line "Creating partition...".
bool partitionDisk(const InstallContext& context);

}  // namespace qv
