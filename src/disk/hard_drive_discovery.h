#pragma once
// Finding the target hard drive: the first row of the drive table whose
// device opens and does not answer as a CD-ROM drive, searched again and
// again for up to twenty progress ticks while drivers register their disks.
#include "disk/install_context.h"

namespace qv {

// True when context.drive refers to a drive at the end (a drive already set
// on entry is reported without a search). Writes only context.drive.
bool discoverHardDrive(InstallContext& context);

}  // namespace qv
