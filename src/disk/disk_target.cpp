/*
 * Holds a constant table of block devices and builds partition paths from its rows; the span
 * handed out points into static storage, so it stays valid for the whole run.
 */
#include "disk/disk_target.h"

#include <iterator>

namespace qv {

namespace {

constexpr DiskTarget kDriveTable[] = {
    {"/dev/hda", "IDE Primary master (disk C)"},
    {"/dev/hdb", "IDE Primary slave (disk D)"},
    {"/dev/hdc", "IDE Secondary master (disk E)"},
    {"/dev/hdd", "IDE Secondary slave (disk F)"},
    {"/dev/sda", "SATA 1"},
    {"/dev/sdb", "SATA 2"},
    {"/dev/sdc", "SATA 3"},
    {"/dev/sdd", "SATA 4"},
    {"/dev/sde", "SATA 5"},
    {"/dev/sdf", "SATA 6"},
    {"/dev/sdg", "SATA 7"},
    {"/dev/sdh", "SATA 8"},
    {"/dev/xvda", "Virtual Disk"},
    {"/dev/vda", "Virtual Disk"},
};
static_assert(std::size(kDriveTable) == 14);

}  // namespace

std::span<const DiskTarget> driveTable() { return kDriveTable; }

// number must be a single digit, as it becomes one character: 2 with /dev/sda gives /dev/sda2.
std::string partitionPath(const DiskTarget& drive, int number) {
  return std::string(drive.devicePath) + static_cast<char>('0' + number);
}

}  // namespace qv
