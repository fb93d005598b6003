#pragma once
// make-media disk --package FILE... [--post-install]: the packages of a new
// installation installed into the freshly formatted image by the same
// per-package install jobs an installation uses (image mode, one job per
// file, each in a mount namespace of its own with a tree as its root whose
// flash/ is the image's mounted installation), and optionally the installed
// system's post-installation step run as an installation runs it.
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_target.h"
#include "disk_summary.h"
#include "image_confinement.h"

namespace qv::media {

struct DiskPackages {
  std::vector<std::string> files;
  bool postInstall = false;
};

// Where the boot partition's bytes lie in the image. Its first 1024 bytes
// are outside the file system, for a boot loader's sector; but the kernel
// writes them back from its cache of the mounted device when the file system
// is unmounted, so what the step wrote there through another device is read
// from the image before and put back afterwards.
struct BootPartitionView {
  std::string image;
  uint64_t offset = 0;
};

// Installs the files into the image whose partitions the drive names
// (formatted, holding the directories of a new installation, not mounted):
// below workDirectory it makes root/flash, where the installation is
// mounted, and root/ram for staged files, and removes both afterwards. Runs
// the post-installation step when asked, confined to the tree with the
// image's own devices. Nothing to do without either. True when every file
// was installed and the step could be run. Before it unmounts the
// installation it notes in summary what is installed and how full the file
// systems are.
bool installDiskPackages(const DiskTarget& drive, const std::string& workDirectory,
                         const DiskPackages& packages, const std::vector<ImageDevice>& devices,
                         const BootPartitionView& boot, bool hasBootPartition, DiskSummary& summary);

}  // namespace qv::media
