#include "init/install_flows.h"

#include <cstdio>

#include "disk/hard_drive_discovery.h"
#include "network/network_installation.h"
#include "ui/console.h"

namespace qv {

namespace {

// Placeholders until the flows are part of the build. The staging flow
// begins with its welcome screen, as the real one does.
bool pendingStagingInstallation(InstallContext&) {
  showWelcome("hard disk installation");
  std::puts("\nFATAL ERROR: hard disk installation is not part of this build");
  return false;
}

bool pendingCdromInstallation(InstallContext&) {
  std::puts("\nFATAL ERROR: CD-ROM installation is not part of this build");
  return false;
}

}  // namespace

const InstallFlows& installerFlows() {
  static const InstallFlows flows = {
      pendingStagingInstallation,
      runNetworkInstallation,
      discoverHardDrive,
      pendingCdromInstallation,
  };
  return flows;
}

}  // namespace qv
