#pragma once
// The hard-disk staging installation: the target drive itself holds a FAT
// staging area with the package files, the configuration script and
// optionally a boot-sector image. Everything is read into memory before the
// drive is overwritten.
#include <cstdint>

#include "disk/install_context.h"

namespace qv {

// The whole flow: true when the installation is complete (start-up restarts
// at once), false after a failure or cancellation.
bool runStagingInstallation(InstallContext& context);

// Walks the drive table for a vfat file system holding "autorun.scr" for up
// to 20 progress ticks; the drive found is stored in the context and its
// staging area stays mounted on /floppy. False after "FATAL ERROR: No hard
// disk found".
bool findStagingDrive(InstallContext& context);

// Everything after the staging area is mounted on /floppy and the drive is
// in the context: markers, scan, choice, reading into memory, boot sector,
// disk, installs, script, markers, post-installation.
bool installFromStagingArea(InstallContext& context);

// Whether the package bytes plus 16 MiB fit into the memory the kernel
// reports available; prints the fatal line when they do not. Without a
// readable report the check passes.
bool enoughMemoryFor(uint64_t packageBytes, const char* meminfoPath = "/proc/meminfo");

}  // namespace qv
