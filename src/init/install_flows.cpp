#include "init/install_flows.h"

#include <cstdio>

#include "disk/hard_drive_discovery.h"
#include "network/net_interface.h"
#include "ui/console.h"

namespace qv {

namespace {

// Placeholders until the flows are part of the build. The network and
// staging flows begin with their welcome screen, as the real ones do; the
// network flow's placeholder also looks for network cards first.
bool pendingStagingInstallation(InstallContext&) {
  showWelcome("hard disk installation");
  std::puts("\nFATAL ERROR: hard disk installation is not part of this build");
  return false;
}

bool pendingNetworkInstallation(InstallContext&) {
  showWelcome("remote installation");
  InterfaceList cards = enumerateInterfaces();
  bool none = cards.count == 0;
  releaseInterfaces(cards);
  if (none) {
    std::puts("\nFATAL ERROR: no network card found");
    return false;
  }
  std::puts("\nFATAL ERROR: network installation is not part of this build");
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
      discoverHardDrive,
      pendingCdromInstallation,
  };
  return flows;
}

}  // namespace qv
