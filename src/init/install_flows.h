#pragma once
// The installation flows start-up dispatches to. Each takes the context and
// returns whether it succeeded; its failures are printed by the flow itself.
#include "disk/install_context.h"

namespace qv {

struct InstallFlows {
  // Hard-disk staging installation: true when complete (restart at once).
  bool (*stagingInstallation)(InstallContext&);
  // Network installation: true when complete (restart at once).
  bool (*networkInstallation)(InstallContext&);
  // Finds the target drive and stores it in the context's drive.
  bool (*discoverHardDrive)(InstallContext&);
  // CD-ROM installation, run only when a drive was found; result unused.
  bool (*cdromInstallation)(InstallContext&);
};

// The flows of this build.
const InstallFlows& installerFlows();

}  // namespace qv
