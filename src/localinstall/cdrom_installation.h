#pragma once
// The CD-ROM installation: the installation CD mounted at /floppy, the
// packages chosen in the menu, the keep question and the confirmation, the
// disk prepared, every chosen package file fed from the CD to its own
// install job.
#include "disk/install_context.h"

namespace qv {

// The whole flow; its result does not matter to start-up, which asks for
// ENTER after it in every case.
bool runCdromInstallation(InstallContext& context);

// Mounts the first device of the CD-ROM list that holds an iso9660 file
// system on /floppy, read-only; up to 20 passes a second apart. False after
// "FATAL ERROR: no CD-ROM found".
bool mountCdrom();

// Everything after the CD is mounted: scan, menu, questions, disk, installs,
// post-installation.
bool installFromCdrom(InstallContext& context);

}  // namespace qv
