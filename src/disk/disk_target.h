#pragma once
// The drives the installer looks for: a fixed, ordered table of block-device
// paths, earlier rows preferred. A drive's partitions are its path followed by
// the digit 1 (boot partition, or the only one) and 2 (data partition).
#include <span>
#include <string>

namespace qv {

struct DiskTarget {
  const char* devicePath;
  const char* label;  // shown to the user
};

// The fourteen rows, in order of preference.
std::span<const DiskTarget> driveTable();

// devicePath followed by the partition's digit.
std::string partitionPath(const DiskTarget& drive, int number);

}  // namespace qv
