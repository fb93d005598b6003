#include "disk/disk_preparation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "disk/chain_buffer.h"
#include "disk/format_partition.h"
#include "disk/master_boot_record.h"
#include "disk/saved_tree.h"
#include "base/unique_dir.h"
#include "ui/console.h"

namespace qv {

namespace {

constexpr char kInstallationRoot[] = "/flash";
constexpr char kStore[] = "/flash/lume/store";
constexpr char kOlderStore[] = "/flash/rw/store";
constexpr char kPackageStates[] = "/flash/var/pdb";
constexpr const char* kInstallationDirectories[] = {"/rw", "/lume", "/lume/etc", "/var", "/var/pdb"};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

bool canOpen(const std::string& path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  return fd.valid();
}

// A "disabled" file whose first line begins with "user": the user had
// switched the package off.
bool disabledByUser(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return false;
  char line[16];  // the first 15 characters are enough
  return std::fgets(line, sizeof line, file.get()) && std::strncmp(line, "user", 4) == 0;
}

void readPackageStates(PreviousPackages& packages) {
  packages.clear();
  UniqueDir dir(::opendir(kPackageStates));
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string entryPath = std::string(kPackageStates) + "/" + entry->d_name;
    if (canOpen(entryPath + "/enabled"))
      packages.emplace(entry->d_name, false);
    else if (disabledByUser(entryPath + "/disabled"))
      packages.emplace(entry->d_name, true);
  }
}

// The store of the old installation, or null when it has none.
const char* chooseStore() {
  struct stat st;
  if (::stat(kStore, &st) == 0) return kStore;
  if (::lstat(kOlderStore, &st) == 0) return kOlderStore;
  return nullptr;
}

// Saves the old installation's store into saved (left empty when it cannot
// be saved) and its package states into the context.
void keepOldConfiguration(InstallContext& context, ChainBuffer& saved) {
  if (!mountInstallation(*context.drive, false)) {
    std::puts("WARNING: couldn't keep config - couldn't mount file system");
    return;
  }
  if (const char* store = chooseStore()) {
    beginProgress("Reading old configuration...");
    if (saved.start() && saveTree(saved.current(), store))
      saved.seal();
    else
      saved.clear();
    endProgress();
    if (saved.empty()) std::puts("ERROR: couldn't keep config - probably not enough memory");
    readPackageStates(context.previousPackages);
  }
  ::umount("/flash/boot");
  ::umount(kInstallationRoot);
}

// The size the partition table was made for; 0 when the drive cannot be
// asked, as when the table was written.
uint64_t driveBytes(const DiskTarget& drive) {
  UniqueFd fd(retryOnEintr([&] { return ::open(drive.devicePath, O_RDONLY | O_CLOEXEC); }));
  uint64_t size = 0;
  if (fd) ::ioctl(fd.get(), BLKGETSIZE64, &size);
  return size;
}

bool mountAttempt(const DiskTarget& drive, bool withBootPartition, const std::string& root, const char* type) {
  const std::string data = partitionPath(drive, 2);
  if (::mount(data.c_str(), root.c_str(), type, 0, nullptr) == 0) {
    if (!withBootPartition) return true;
    const std::string bootDir = root + "/boot";
    ::mkdir(bootDir.c_str(), 0755);
    const std::string boot = partitionPath(drive, 1);
    if (::mount(boot.c_str(), bootDir.c_str(), "ext2", 0, nullptr) == 0) return true;
    ::umount(root.c_str());
    return false;
  }
  // A small drive's only partition.
  const std::string only = partitionPath(drive, 1);
  return ::mount(only.c_str(), root.c_str(), type, 0, nullptr) == 0;
}

}  // namespace

bool mountInstallationAt(const DiskTarget& drive, bool withBootPartition, const std::string& root) {
  return mountAttempt(drive, withBootPartition, root, "ext3") ||
         mountAttempt(drive, withBootPartition, root, "ext2");
}

bool mountInstallation(const DiskTarget& drive, bool withBootPartition) {
  return mountInstallationAt(drive, withBootPartition, kInstallationRoot);
}

void createInstallationDirectories(const std::string& root) {
  for (const char* name : kInstallationDirectories)
    if (::mkdir((root + name).c_str(), 0755) != 0) reportSystemError(name);
}

bool createFileSystems(const InstallContext& context) {
  const DiskTarget& drive = *context.drive;
  if (!partitionDisk(context)) {
    std::puts("ERROR: could not create partitions");
    return false;
  }
  // Only a drive whose new table has no second partition (a small drive)
  // has its only partition formatted as the disk: a data partition that
  // fails to format must not leave the installation on the boot partition.
  const bool hasDataPartition = partitionLayout(driveBytes(drive)).dataSectors != 0;
  if (hasDataPartition &&
      !formatExistingPartition(partitionPath(drive, 2).c_str(), "Formatting data partition")) {
    std::puts("ERROR: could not format partitions");
    return false;
  }
  if (!formatPartition(partitionPath(drive, 1).c_str(),
                       hasDataPartition ? "Formatting boot partition" : "Formatting disk")) {
    std::puts("ERROR: could not format partitions");
    return false;
  }
  return true;
}

bool prepareDisk(InstallContext& context, bool keepConfig) {
  const DiskTarget& drive = *context.drive;
  ChainBuffer saved;
  if (keepConfig) keepOldConfiguration(context, saved);

  // The saved configuration is dropped on every failure.
  if (!createFileSystems(context)) return false;
  if (!mountInstallation(drive, true)) {
    std::puts("ERROR: could not mount filesystem");
    return false;
  }
  createInstallationDirectories(kInstallationRoot);

  if (!saved.empty()) {
    beginProgress("Writing back old configuration...");
    const bool restored = restoreTree(saved.first());
    saved.clear();
    endProgress();
    if (!restored)
      std::puts("ERROR: couldn't write old configuration - proboably not enough space on the disk");
  }
  return true;
}

}  // namespace qv
