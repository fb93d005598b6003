#include "disk_build.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/disk_preparation.h"
#include "disk/disk_target.h"
#include "disk/install_context.h"
#include "disk/master_boot_record.h"
#include "loop_attachment.h"
#include "media_messages.h"

namespace qv::media {

namespace {

// The building child's own mount namespace, with a private tmpfs over the
// working directory: every mount it makes ends with it, however it ends.
// It dies with the command, and takes the ending signals as they come.
bool enterPrivateMounts(const std::string& work) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::unshare(CLONE_NEWNS) != 0) {
    reportProblem(std::string("no mount namespace of its own: ") + std::strerror(errno));
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID, "size=1m,mode=0700") != 0) {
    reportFileProblem(work + " (a private tmpfs)");
    return false;
  }
  return true;
}

bool link(const std::string& target, const std::string& name) {
  if (::symlink(target.c_str(), name.c_str()) != 0) {
    reportFileProblem(name);
    return false;
  }
  return true;
}

// The directories of a new installation, made in the mounted image.
bool addInstallationDirectories(const DiskTarget& drive, const std::string& mountPoint,
                                bool hasBootPartition, DiskSummary& summary) {
  if (::mkdir(mountPoint.c_str(), 0755) != 0) {
    reportFileProblem(mountPoint);
    return false;
  }
  if (!mountInstallationAt(drive, true, mountPoint)) {
    reportProblem("the new file systems do not mount at " + mountPoint);
    return false;
  }
  createInstallationDirectories(mountPoint);
  measureInstallation(mountPoint, hasBootPartition, summary);
  const std::string boot = mountPoint + "/boot";
  ::umount(boot.c_str());  // a small drive has nothing there
  if (::umount(mountPoint.c_str()) != 0) {
    reportFileProblem(mountPoint);
    return false;
  }
  return true;
}

}  // namespace

WorkDirectory::~WorkDirectory() {
  if (path_.empty()) return;
  // A mount point can stay busy for a moment after its namespace went on
  // a loaded machine: try again for a while before giving up with a message.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
    ::usleep(20000);
  }
  reportProblem("could not remove " + path_ + ": " + std::strerror(errno));
}

bool WorkDirectory::make() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string directory = tmp && *tmp ? tmp : "/tmp";
  std::string pattern = directory + "/make-media-disk.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    reportProblem("cannot make a work directory in " + directory + ": " + std::strerror(errno));
    return false;
  }
  path_ = pattern;
  return true;
}

int buildDiskImage(const DiskBuild& build) {
  const std::string& work = build.workDirectory;
  if (!enterPrivateMounts(work)) return kNoDisk;
  const PartitionLayout layout = partitionLayout(build.size);
  const bool hasBootPartition = layout.dataSectors != 0;
  // Detached (and their nodes removed) when the build ends.
  LoopAttachment whole, boot, data;
  // The partitions as the new table will give them.
  if (!whole.attach(build.image, 0, 0, true, work) ||
      !boot.attach(build.image, uint64_t{layout.bootStart} * kSectorSize,
                   uint64_t{layout.bootSectors} * kSectorSize, false, work) ||
      (hasBootPartition && !data.attach(build.image, uint64_t{layout.dataStart} * kSectorSize,
                                        uint64_t{layout.dataSectors} * kSectorSize, false, work)))
    return kNoDisk;
  const std::string device = work + "/disk";
  if (!link(whole.path(), device) || !link(boot.path(), device + "1") ||
      (hasBootPartition && !link(data.path(), device + "2")))
    return kNoDisk;
  // The image's own devices, for a post-installation step that writes a boot sector.
  std::vector<ImageDevice> devices = {whole.imageDevice(), boot.imageDevice()};
  if (hasBootPartition) devices.push_back(data.imageDevice());
  // A second device over the boot partition, never mounted: the step writes
  // the boot sector through it where the kernel refuses writes to a mounted one.
  const BootPartitionView bootView{build.image, uint64_t{layout.bootStart} * kSectorSize};
  LoopAttachment bootSecond;
  if (build.packages.postInstall) {
    if (!bootSecond.attach(build.image, bootView.offset,
                           uint64_t{layout.bootSectors} * kSectorSize, false, work))
      return kNoDisk;
    devices.push_back(bootSecond.imageDevice());
  }

  const DiskTarget drive{device.c_str(), "disk image"};
  InstallContext context;
  context.drive = &drive;
  DiskSummary summary;
  summary.postInstallAsked = build.packages.postInstall;
  summary.packagesListed = build.packages.files.empty();
  if (!createFileSystems(context) ||
      !addInstallationDirectories(drive, work + "/mnt", hasBootPartition, summary))
    return kNoDisk;
  const bool installed = installDiskPackages(drive, work, build.packages, devices, bootView,
                                             hasBootPartition, summary);
  if (!whole.flush() || !boot.flush() || (hasBootPartition && !data.flush())) {
    reportFileProblem(build.image + " (writing back the loop devices)");
    return kNoDisk;
  }
  if (!installed) return 1;
  printDiskSummary(layout, summary);
  std::fflush(stdout);
  return 0;
}

}  // namespace qv::media
