#include "init/install_flows.h"

#include <cstdio>

#include "ui/console.h"

namespace qv {

namespace {

// Placeholders until the flows are part of the build. The network and
// staging flows begin with their welcome screen, as the real ones do.
bool pendingStagingInstallation(InstallContext&) {
  showWelcome("hard disk installation");
  std::puts("\nFATAL ERROR: hard disk installation is not part of this build");
  return false;
}

bool pendingNetworkInstallation(InstallContext&) {
  showWelcome("remote installation");
  std::puts("\nFATAL ERROR: network installation is not part of this build");
  return false;
}

bool pendingDiscoverHardDrive(InstallContext&) {
  std::puts("\nFATAL ERROR: hard-drive discovery is not part of this build");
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
      pendingNetworkInstallation,
      pendingDiscoverHardDrive,
      pendingCdromInstallation,
  };
  return flows;
}

}  // namespace qv
