/*
 * Fills the table of flows through which start-up dispatches.
 */
#include "init/install_flows.h"

#include "disk/hard_drive_discovery.h"
#include "localinstall/cdrom_installation.h"
#include "localinstall/staging_installation.h"
#include "network/network_installation.h"

namespace qv {

const InstallFlows& installerFlows() {
  // Order matters: the four members share one type, so a swap would still compile.
  static const InstallFlows flows = {
      runStagingInstallation,
      runNetworkInstallation,
      discoverHardDrive,
      runCdromInstallation,
  };
  return flows;
}

}  // namespace qv
