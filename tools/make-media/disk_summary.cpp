/*
 * Collects the figures about a new image in a DiskSummary and turns them into text.
 * measureInstallation and listInstalledPackages read the mounted tree, while printDiskSummary uses
 * only the stored figures and the partition layout, so it can run after the unmount. A figure that
 * cannot be taken does not fail the build: the measured and packagesListed flags tell the printer
 * what to leave out.
 */
#include "disk_summary.h"

#include <sys/statvfs.h>

#include "byte_size.h"
#include "disk/ext2_geometry.h"
#include "installed_tree.h"
#include "media_messages.h"
#include "package_examination.h"

namespace qv::media {

namespace {

bool measure(const std::string& mountPoint, FileSystemUse& use) {
  struct statvfs st;
  if (::statvfs(mountPoint.c_str(), &st) != 0) return false;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0. With a unit of 4096,
  // 1000 blocks and 900 free, used is 409600 bytes and free is 3686400. f_bfree also counts blocks
  // reserved for root.
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  use.used = (uint64_t{st.f_blocks} - st.f_bfree) * unit;
  use.free = uint64_t{st.f_bfree} * unit;
  use.measured = true;
  return true;
}

// The formatter gives a partition a journal (ext3) when it is large enough.
const char* fileSystemOf(uint64_t partitionBytes) {
  // Worked out from the size with the geometry function, not read from the disk.
  return ext2Geometry(partitionBytes, true).journalBlocks != 0 ? "ext3" : "ext2";
}

void printPartition(int number, const char* role, uint32_t start, uint32_t sectors,
                    const FileSystemUse& use) {
  // Widened before multiplying: 8388608 sectors are 4 GiB, which would wrap to 0 in 32 bits.
  const uint64_t bytes = uint64_t{sectors} * kSectorSize;
  // The last sector is inclusive, so a start of 1 and 128 sectors print as "sectors 1 to 128".
  std::string line = "  partition " + std::to_string(number) + " (" + role + "): sectors " +
                     std::to_string(start) + " to " + std::to_string(start + sectors - 1) + ", " +
                     readableSize(bytes) + ", " + fileSystemOf(bytes);
  if (use.measured)
    line += ": " + readableSize(use.used) + " used, " + readableSize(use.free) + " free (" +
            std::to_string(use.used) + " and " + std::to_string(use.free) + " bytes)";
  printResult("%s\n", line.c_str());
}

}  // namespace

void measureInstallation(const std::string& mountPoint, bool hasBootPartition, DiskSummary& summary) {
  if (!measure(mountPoint, summary.installation)) reportFileProblem(mountPoint);
  if (hasBootPartition && !measure(mountPoint + "/boot", summary.boot))
    reportFileProblem(mountPoint + "/boot");
}

void listInstalledPackages(const std::string& root, DiskSummary& summary) {
  std::vector<TreePackage> packages;
  std::string error;
  if (!readTreePackages(root, packages, error)) {
    // packagesListed keeps the value the caller gave it; buildDiskImage sets it to false when
    // there are package files, and the "installed" line is then left out.
    reportCaution("the installed packages cannot be listed: " + error);
    return;
  }
  summary.packagesListed = true;
  summary.packages.clear();
  for (const TreePackage& p : packages) {
    // An entry can carry both marks, as in "system-1.0 (bundle) (disabled)"; an unknown version
    // shows as "?".
    std::string text = printableText(p.name) + "-" + (p.versionKnown ? formatVersion(p.version) : "?");
    if (p.isBundle) text += " (bundle)";
    if (p.disabled) text += " (disabled)";
    summary.packages.push_back(text);
  }
}

void printDiskSummary(const PartitionLayout& layout, const DiskSummary& summary) {
  // Without a data partition, partition 1 holds the installation itself, so its figures come from
  // summary.installation instead of summary.boot.
  if (layout.dataSectors == 0) {
    printPartition(1, "the only one", layout.bootStart, layout.bootSectors, summary.installation);
  } else {
    printPartition(1, "boot", layout.bootStart, layout.bootSectors, summary.boot);
    printPartition(2, "data", layout.dataStart, layout.dataSectors, summary.installation);
  }
  if (summary.packagesListed) {
    std::string list;
    for (const std::string& p : summary.packages) list += (list.empty() ? "" : ", ") + p;
    printResult("  installed: %s\n", list.empty() ? "no packages" : list.c_str());
  }
  printResult("  post-installation step: %s\n", summary.postInstallRan     ? "ran"
                                                : summary.postInstallAsked ? "did not run"
                                                                           : "not asked for");
}

}  // namespace qv::media
