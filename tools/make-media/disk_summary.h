#pragma once
// What make-media disk tells about the image it made: each partition with
// its file system and the bytes used and free in it, the packages installed
// with their versions, and whether the post-installation step ran. Measured
// in the building child while the file systems are mounted, printed by it
// once they are not.
#include <cstdint>
#include <string>
#include <vector>

#include "disk/master_boot_record.h"

namespace qv::media {

struct FileSystemUse {
  bool measured = false;
  uint64_t used = 0, free = 0;  // bytes
};

struct DiskSummary {
  // The data partition's (or a small drive's only partition's) file system,
  // and the boot partition's.
  FileSystemUse installation, boot;
  bool packagesListed = false;
  std::vector<std::string> packages;  // "system-1.0", in name order
  bool postInstallAsked = false, postInstallRan = false;
};

// Measures the installation mounted at mountPoint (and its boot partition
// at mountPoint/boot when the drive has one).
void measureInstallation(const std::string& mountPoint, bool hasBootPartition, DiskSummary& summary);
// The packages of the package database of the tree (root/flash/var/pdb).
void listInstalledPackages(const std::string& root, DiskSummary& summary);

// The indented lines of the summary on standard output.
void printDiskSummary(const PartitionLayout& layout, const DiskSummary& summary);

}  // namespace qv::media
