/*
 * Installs from a staging area that lies on the very drive to be overwritten. The search leaves
 * that area mounted and records its drive in the context; packages, script and boot sector are
 * then read into memory, and only after that is the area unmounted and sector 0 written. From
 * there on the images in memory are the only source: each is fed to an install job and freed, and
 * the script is written last. A read that fails therefore ends the flow while the staging area is
 * still intact.
 */
#include "localinstall/staging_installation.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "disk/disk_target.h"
#include "localinstall/local_package_sources.h"
#include "process/install_job.h"
#include "process/module_loader.h"
#include "process/post_install.h"
#include "ui/console.h"
#include "ui/package_menu.h"

namespace qv {

namespace {

constexpr unsigned long kSearchTicks = 20;
constexpr size_t kSectorSize = 512;
// Kept free on top of the package bytes: 16 << 20 is 16,777,216 bytes.
constexpr uint64_t kMemoryReserve = 16ull << 20;
constexpr char kScriptPath[] = "/floppy/autorun.scr";
constexpr char kChooseMarker[] = "/floppy/CHOOSE";
constexpr char kVmMarker[] = "/floppy/VM";
constexpr char kBootSectorImage[] = "/floppy/mbr";

// Used for marker files, where only the presence counts; the content is never read.
bool canOpen(const char* path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  return fd.valid();
}

// One walk over the drive table: the first drive whose vfat file system
// holds the script, left mounted; nullptr when none does.
const DiskTarget* walkForStagingArea() {
  // All drives share one mount point, so a file system without the script is unmounted before the
  // next drive is tried.
  for (const DiskTarget& drive : driveTable()) {
    // Read-only: reading the files must not note access dates in the FAT,
    // for nothing may be written to the drive before its boot sector.
    if (::mount(drive.devicePath, kLocalSourceDirectory, "vfat", MS_RDONLY, nullptr) != 0) continue;
    struct stat st;
    if (::stat(kScriptPath, &st) == 0) return &drive;
    ::umount(kLocalSourceDirectory);
  }
  return nullptr;
}

// The package files into memory, in install-list order.
bool readPackages(const std::vector<PackageFile*>& installList, std::vector<FileImage>& images) {
  // Summed in 64 bits, because each length may come close to 4 GiB by itself. The check precedes
  // the first allocation, so a selection that is too large is refused before anything is read.
  uint64_t total = 0;
  for (const PackageFile* package : installList) total += package->fileLength;
  if (!enoughMemoryFor(total)) return false;
  // Slot i belongs to installList[i]; the install loop walks the images alone and so keeps the
  // dependency order.
  images.resize(installList.size());
  for (size_t i = 0; i < installList.size(); ++i) {
    std::printf("Reading: %s...", fullName(*installList[i]).c_str());
    beginProgress("");
    const bool read = readWholeFile(images[i], installList[i]->path);
    endProgress();
    if (!read) {
      std::printf("\nFATAL ERROR: could not read file %s\n", installList[i]->path.c_str());
      return false;
    }
  }
  return true;
}

// The parameter is a reference to an array, so sizeof gives the full 512 bytes; with a plain
// pointer it would give the pointer's size.
bool readBootSector(uint8_t (&sector)[kSectorSize]) {
  UniqueFd file(retryOnEintr([] { return ::open(kBootSectorImage, O_RDONLY | O_CLOEXEC); }));
  if (!file) {
    std::puts("\nFATAL ERROR: Couldn't open mbr file");
    return false;
  }
  // An image shorter than 512 bytes is refused; of a longer one only the first 512 bytes are used.
  if (readFully(file.get(), sector, sizeof sector) != static_cast<ssize_t>(sizeof sector)) {
    std::puts("\nFATAL ERROR: Couldn't read mbr file");
    return false;
  }
  return true;
}

// Writes at offset 0 of the same device node the staging area was mounted from, so the caller
// unmounts it first.
bool writeBootSector(const DiskTarget& drive, const uint8_t (&sector)[kSectorSize]) {
  UniqueFd disk(retryOnEintr([&] { return ::open(drive.devicePath, O_WRONLY | O_CLOEXEC); }));
  if (!disk) {
    std::puts("\nFATAL ERROR: Couldn't open disk");
    return false;
  }
  if (!writeFully(disk.get(), sector, sizeof sector)) {
    std::puts("\nFATAL ERROR: Couldn't write to disk");
    return false;
  }
  return true;
}

// One image into its install job; the image is freed once the job ended.
bool installImage(InstallContext& context, FileImage& image) {
  static constexpr FeedMessages kStagingMessages = {"\nFATAL ERROR: Couldn't start install", "", false};
  // Hands out the image from position onward and returns 0 once it is used up. A 1000-byte image
  // asked for 512 bytes at a time gives 512, 488, then 0. The copy is skipped at 0 because an
  // empty image has no data pointer.
  BlockSource source = [&image](uint8_t* buffer, size_t capacity) -> int {
    const size_t n = std::min<size_t>(capacity, image.size - image.position);
    if (n > 0) std::memcpy(buffer, image.data.get() + image.position, n);
    image.position += static_cast<uint32_t>(n);
    return static_cast<int>(n);
  };
  const bool fed = feedInstallJob(context.previousPackages, source, true, true, kStagingMessages);
  // Freed whether or not the job succeeded, so memory use falls with each package instead of
  // lasting until the end of the flow.
  image = FileImage{};
  return fed;
}

bool writeScript(const FileImage& script) {
  ::mkdir("/flash/rw", 0666);
  UniqueFd file(retryOnEintr(
      [] { return ::open("/flash/rw/autorun.scr", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!file) {
    std::puts("\nFATAL ERROR: couldn't make script");
    return false;
  }
  // An empty script has no data to write but still leaves an empty file behind.
  if (script.size > 0 && !writeFully(file.get(), script.data.get(), script.size)) {
    std::puts("\nFATAL ERROR: Writing configuration failed");
    return false;
  }
  return true;
}

}  // namespace

bool enoughMemoryFor(uint64_t packageBytes, const char* meminfoPath) {
  std::ifstream meminfo(meminfoPath);
  std::string key;
  uint64_t kib = 0;
  bool found = false;
  // Reads the first word of each line and skips the rest until the wanted key appears; the number
  // after it is in KiB.
  while (meminfo >> key) {
    if (key == "MemAvailable:") {
      found = static_cast<bool>(meminfo >> kib);
      break;
    }
    meminfo.ignore(4096, '\n');
  }
  if (!found) return true;
  // Example: 50 MiB of packages need 66 MiB, so a report of 65536 KiB, which is 64 MiB, is
  // refused.
  const uint64_t needed = packageBytes + kMemoryReserve;
  const uint64_t available = kib * 1024;
  if (needed <= available) return true;
  // The need is rounded up and the available amount down, so the printed need is always the larger
  // number.
  std::printf("\nFATAL ERROR: not enough memory for the packages: %" PRIu64 " MiB needed, %" PRIu64
              " MiB available\n",
              (needed + (1 << 20) - 1) >> 20, available >> 20);
  return false;
}

bool findStagingDrive(InstallContext& context) {
  beginProgress("Looking for harddrives...");
  const unsigned long start = progressTicks();
  // The unsigned difference stays right even if the counter wraps. A new walk starts up to 19
  // ticks after the start; a walk already under way is not cut short.
  while (progressTicks() - start <= kSearchTicks - 1) {
    if (const DiskTarget* drive = walkForStagingArea()) {
      context.drive = drive;
      endProgress();
      return true;
    }
    ::sleep(1);
  }
  endProgress();
  std::puts("\nFATAL ERROR: No hard disk found");
  return false;
}

bool installFromStagingArea(InstallContext& context) {
  // Both markers lie in the staging area, so they are looked up now and remembered for the steps
  // after the unmount.
  const bool choose = canOpen(kChooseMarker);
  const bool vm = canOpen(kVmMarker);
  PackageList packages;
  if (!scanLocalPackages(packages)) return false;
  if (choose) {
    std::vector<PackageFile*> items;
    for (const auto& p : packages) items.push_back(p.get());
    if (!runPackageMenu(items)) {
      std::puts("Installation canceled");
      return false;
    }
  } else {
    // Without the menu everything is selected; collectSelection still reduces several copies of a
    // package to the newest.
    for (const auto& p : packages) p->selected = true;
  }
  std::vector<PackageFile*> installList;
  collectSelection(packages, installList);

  std::vector<FileImage> images;
  if (!readPackages(installList, images)) return false;
  // Read now although it is written last, since its source is gone once the disk is prepared.
  FileImage script;
  if (!readWholeFile(script, kScriptPath)) {
    std::puts("\nFATAL ERROR: could not read configuration");
    return false;
  }
  // With a marker no image is staged: sector 0 is cleared instead, so that
  // disk preparation puts the installer's own boot program there rather
  // than keep the staging area's boot sector, which boots nothing.
  uint8_t sector[kSectorSize] = {};
  if (!choose && !vm && !readBootSector(sector)) return false;

  ::umount(kLocalSourceDirectory);
  // The point of no return: a failure from here on can no longer fall back on the staging area.
  if (!writeBootSector(*context.drive, sector)) return false;
  std::puts("");
  if (!prepareDisk(context, false)) return false;

  std::puts("");
  for (FileImage& image : images)
    if (!installImage(context, image)) return false;
  if (!writeScript(script)) return false;
  if (vm) {
    // Creates an empty file and closes it at once; if that fails, the installation still goes on.
    UniqueFd marker(retryOnEintr(
        [] { return ::open("/flash/rw/ENABLE_X86_64", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  }
  runPostInstall();
  std::puts("");
  std::puts("Software installed.");
  std::fflush(stdout);
  ::sleep(2);
  return true;
}

bool runStagingInstallation(InstallContext& context) {
  showWelcome("hard disk installation");
  std::puts("");
  std::puts("Loading drivers");
  std::fflush(stdout);
  // The drivers must be in place before the search, which can mount only drives and file systems
  // the kernel already supports.
  loadModuleList(kDiskDriverModules);
  loadModuleList(kUsbModules);
  loadModuleList(kFatModules);
  return findStagingDrive(context) && installFromStagingArea(context);
}

}  // namespace qv
