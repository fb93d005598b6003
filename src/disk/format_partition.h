#pragma once
// Formats a partition device with the ext2 formatter (label "system", a
// journal when the size allows one) while a percentage line is redrawn (or,
// in the other styles of disk_output.h, its last line printed once or none).
#include <cstdint>

#include "base/unique_fd.h"

namespace qv {

// False without a message when the device cannot be opened (the missing
// second partition of a small drive); after "failed formatting" when the
// formatter failed.
bool formatPartition(const char* devicePath, const char* message);
// The same for a partition the drive's table has: a device that cannot be
// opened is a failure reported perror style with its path.
bool formatExistingPartition(const char* devicePath, const char* message);

// The formatting and its percentage line on a device already open.
bool formatDevice(UniqueFd fd, uint64_t deviceBytes, const char* message);

}  // namespace qv
