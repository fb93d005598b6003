#pragma once
// Preparing the target drive for an installation: optionally keeping the
// configuration store and the package states of the installation that was
// there, then partitioning, formatting, mounting the new file systems at
// /flash (and /flash/boot), creating the installation's directories and
// writing the kept store back.
#include <string>

#include "disk/disk_target.h"
#include "disk/install_context.h"

namespace qv {

// True when the drive is partitioned, formatted and mounted; false after a
// failure it has reported (nothing of the drive is mounted then). Failing to
// keep or to write back the old configuration is reported, not a failure.
bool prepareDisk(InstallContext& context, bool keepConfig);

// Partitions the drive and formats its partitions (the data partition first;
// a small drive's only partition as "Formatting disk"). False after
// "ERROR: could not create partitions" or "ERROR: could not format
// partitions", also when the data partition of a large drive fails: the boot
// partition is then left alone.
bool createFileSystems(const InstallContext& context);

// Mounts an installation of the drive: the data partition on /flash (and
// with boot partition, the boot partition on /flash/boot), or a small
// drive's only partition on /flash; as ext3, else as ext2.
bool mountInstallation(const DiskTarget& drive, bool withBootPartition);
// The same below another mount point.
bool mountInstallationAt(const DiskTarget& drive, bool withBootPartition, const std::string& root);

// The directories of a new installation below root, each 0755; a failure is
// reported perror style with the name below root, and the rest are made.
void createInstallationDirectories(const std::string& root);

}  // namespace qv
