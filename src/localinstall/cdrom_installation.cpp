/*
 * Streams packages from a mounted CD: each file is opened by path and read block by block while
 * its install job runs, so the CD must stay mounted until the last job ends. The package list owns
 * the records, and the menu and the install list hold plain pointers into it, so it must outlive
 * both. The scan, the menu and both questions come before disk preparation, so a cancellation ends
 * the flow before the disk is prepared.
 */
#include "localinstall/cdrom_installation.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "localinstall/local_package_sources.h"
#include "process/install_job.h"
#include "process/post_install.h"
#include "ui/console.h"
#include "ui/package_menu.h"

namespace qv {

namespace {

constexpr const char* kCdromDevices[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd",
                                         "/dev/sr0", "/dev/sr1", "/dev/sr2", "/dev/sr3"};
// A sleep follows each failed pass, the last one included, so a slow drive gets about 20 seconds
// plus the time the mount attempts take.
constexpr int kCdromPasses = 20;

// The chosen file, straight from the CD, into one install job.
bool installPackageFile(InstallContext& context, const PackageFile& package) {
  static constexpr FeedMessages kCdromMessages = {"\nFATAL ERROR: couldn't start install",
                                                  "\nFATAL ERROR: corrupted CD-ROM", true};
  UniqueFd file;
  bool opened = false;
  // The file is opened once the job runs; a file that cannot be opened is a
  // read failure like any other.
  BlockSource source = [&](uint8_t* buffer, size_t capacity) -> int {
    // The flag, not the descriptor, decides: after a failed open, a further call answers -1 again
    // instead of retrying the open.
    if (!opened) {
      file = UniqueFd(retryOnEintr([&] { return ::open(package.path.c_str(), O_RDONLY | O_CLOEXEC); }));
      opened = true;
    }
    if (!file) return -1;
    const ssize_t n = retryOnEintr([&] { return ::read(file.get(), buffer, capacity); });
    return n < 0 ? -1 : static_cast<int>(n);
  };
  return feedInstallJob(context.previousPackages, source, true, true, kCdromMessages);
}

}  // namespace

bool mountCdrom() {
  for (int pass = 0; pass < kCdromPasses; ++pass) {
    for (const char* device : kCdromDevices)
      if (::mount(device, kLocalSourceDirectory, "iso9660", MS_RDONLY | MS_MGC_VAL, nullptr) == 0) return true;
    ::sleep(1);
  }
  std::puts("\nFATAL ERROR: no CD-ROM found");
  return false;
}

bool installFromCdrom(InstallContext& context) {
  PackageList packages;
  if (!scanLocalPackages(packages)) return false;
  std::vector<PackageFile*> items;
  for (const auto& p : packages) items.push_back(p.get());
  if (!runPackageMenu(items)) {
    std::puts("Installation canceled");
    return false;
  }
  const bool keep = askYesNo("Do you want to keep old configuration? ");
  std::puts("");
  std::puts("Warning: all data on the disk will be erased!");
  std::puts("");
  if (!askYesNo("Continue?")) return false;
  std::puts("");
  if (!prepareDisk(context, keep)) return false;
  std::puts("");
  std::vector<PackageFile*> installList;
  collectSelection(packages, installList);
  // The first failure ends the flow: the packages after it are not tried and post-installation
  // does not run.
  for (const PackageFile* package : installList)
    if (!installPackageFile(context, *package)) return false;
  runPostInstall();
  std::puts("");
  std::puts("Software installed.");
  return true;
}

bool runCdromInstallation(InstallContext& context) { return mountCdrom() && installFromCdrom(context); }

}  // namespace qv
