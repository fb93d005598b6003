/*
 * Mounts the new installation below a small tree, runs one install job per package file with that
 * tree as root, then the post-installation step if it was asked for and no file failed.
 * InstallTree holds the mount and the root descriptor that the jobs and the step share, and takes
 * the tree down when it goes out of scope. Listing and measuring need the mounted file systems, so
 * they come before the unmount.
 */
#include "disk_packages.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "media_messages.h"
#include "root_install.h"

namespace qv::media {

namespace {

// The tree the install jobs see as "/": flash/ with the image's
// installation mounted, ram/ for staged files.
class InstallTree {
 public:
  explicit InstallTree(const std::string& workDirectory)
      : root_(workDirectory + "/root"), flash_(root_ + "/flash"), ram_(root_ + "/ram") {}
  ~InstallTree() {
    // The unmount comes first because rmdir refuses a mount point, and root_ goes last because it
    // must be empty by then.
    unmount();
    ::rmdir(ram_.c_str());
    ::rmdir(flash_.c_str());
    ::rmdir(root_.c_str());
  }
  bool unmount() {
    if (!mounted_) return true;
    // Cleared before the attempt, so a failed unmount is reported once and the destructor does not
    // try again. /boot is mounted inside flash/ and would keep it busy, so it goes first.
    mounted_ = false;
    ::umount((flash_ + "/boot").c_str());  // a small drive has nothing there
    if (::umount(flash_.c_str()) == 0) return true;
    reportFileProblem(flash_);
    return false;
  }
  bool make(const DiskTarget& drive) {
    // The parent comes first; a directory that already exists counts as a failure.
    for (const std::string& dir : {root_, flash_, ram_}) {
      if (::mkdir(dir.c_str(), 0755) != 0) {
        reportFileProblem(dir);
        return false;
      }
    }
    mounted_ = mountInstallationAt(drive, true, flash_);
    if (!mounted_) {
      reportProblem("the new file systems do not mount at " + flash_);
      return false;
    }
    std::string error;
    // If this fails, flash/ is already mounted, and the destructor unmounts it.
    rootFd_ = openInstallRoot(root_, error);
    if (!rootFd_) reportProblem(error);
    return rootFd_.valid();
  }
  int rootFd() const { return rootFd_.get(); }
  const std::string& root() const { return root_; }
  const std::string& flash() const { return flash_; }

 private:
  std::string root_, flash_, ram_;
  bool mounted_ = false;
  UniqueFd rootFd_;
};

// The boot block of the boot partition, bytes 0 to 1023, read from or
// written to the image file itself (not through a loop device's cache).
bool bootBlock(const BootPartitionView& boot, std::array<uint8_t, 1024>& bytes, bool write) {
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(boot.image.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC); }));
  const auto offset = static_cast<off_t>(boot.offset);
  // Stays -1 when the open fails, so a failed open, a failed transfer and a short one all end in
  // the same report.
  ssize_t done = -1;
  if (fd && write)
    done = retryOnEintr([&] { return ::pwrite(fd.get(), bytes.data(), bytes.size(), offset); });
  else if (fd)
    done = retryOnEintr([&] { return ::pread(fd.get(), bytes.data(), bytes.size(), offset); });
  if (done != static_cast<ssize_t>(bytes.size()) || (write && ::fdatasync(fd.get()) != 0)) {
    reportFileProblem(boot.image + " (the boot partition's boot block)");
    return false;
  }
  return true;
}

}  // namespace

bool installDiskPackages(const DiskTarget& drive, const std::string& workDirectory,
                         const DiskPackages& packages, const std::vector<ImageDevice>& devices,
                         const BootPartitionView& boot, bool hasBootPartition, DiskSummary& summary) {
  if (packages.files.empty() && !packages.postInstall) return true;
  InstallTree tree(workDirectory);
  if (!tree.make(drive)) return false;
  bool allInstalled = true;
  for (const std::string& file : packages.files) {
    // A failed file does not end the loop, so one run names each file that would not install.
    if (installIntoRoot(tree.rootFd(), file, false) != 0) {
      reportProblem(file + " was not installed");
      allInstalled = false;
    }
  }
  const bool stepRuns = packages.postInstall && allInstalled;
  if (stepRuns && !runPostInstallInRoot(tree.rootFd(), devices)) return false;
  summary.postInstallRan = stepRuns;
  listInstalledPackages(tree.root(), summary);
  // Replaces the figures buildDiskImage took while the installation held only its directories.
  measureInstallation(tree.flash(), hasBootPartition, summary);
  if (!stepRuns) return allInstalled && tree.unmount();
  std::array<uint8_t, 1024> written;
  // The && chain fixes the order: the block is saved, the unmount may overwrite it, and only then
  // is it put back. A failed read or unmount skips the write.
  if (!bootBlock(boot, written, false) || !tree.unmount() || !bootBlock(boot, written, true))
    return false;
  return true;
}

}  // namespace qv::media
