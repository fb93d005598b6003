/*
 * Works out whether a set of files fits on a FAT volume by letting mkfs.vfat lay the volume out
 * and reading the result back. The boot sector's numbers fill a FatGeometry, and the file list is
 * then costed against it in data clusters and directory slots. smallestFatSizeFor repeats that
 * cycle on growing scratch files until one fits, while formatFat formats and measures the image it
 * is given once. No state is kept between calls.
 */
#include "fat_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "tool_process.h"

namespace qv::media {

namespace {

// Boot sector (BIOS parameter block) fields.
constexpr size_t kBytesPerSector = 11;     // 16 bits
constexpr size_t kSectorsPerCluster = 13;  // 8 bits
constexpr size_t kReservedSectors = 14;    // 16 bits
constexpr size_t kFatCount = 16;           // 8 bits
constexpr size_t kRootEntries = 17;        // 16 bits
constexpr size_t kTotalSectors16 = 19;     // 16 bits
constexpr size_t kFatSectors16 = 22;       // 16 bits
constexpr size_t kTotalSectors32 = 32;     // 32 bits
constexpr size_t kFatSectors32 = 36;       // 32 bits, FAT32 only
constexpr size_t kSignature = 510;

constexpr uint32_t kDirectoryEntryBytes = 32;
constexpr size_t kLongNameCharacters = 13;  // per long-name slot
constexpr uint64_t kMiB = 1 << 20;

// Rounds up to a multiple of unit, which must not be zero: roundUp(5000, 4096) is 9095 / 4096 *
// 4096 = 8192.
uint64_t roundUp(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

bool readFatGeometry(const std::string& image, FatGeometry& geometry) {
  uint8_t sector[512];
  UniqueFd fd(retryOnEintr([&] { return ::open(image.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd || readFully(fd.get(), sector, sizeof sector) != static_cast<ssize_t>(sizeof sector))
    return false;
  const uint32_t sectorBytes = loadLe16(sector + kBytesPerSector);
  const uint32_t perCluster = sector[kSectorsPerCluster];
  const uint32_t fats = sector[kFatCount];
  const uint32_t rootSlots = loadLe16(sector + kRootEntries);
  uint64_t total = loadLe16(sector + kTotalSectors16);
  // A 16-bit count of zero means that the real one is in the 32-bit field; the FAT size below
  // follows the same rule.
  if (total == 0) total = loadLe32(sector + kTotalSectors32);
  uint64_t fatSectors = loadLe16(sector + kFatSectors16);
  if (fatSectors == 0) fatSectors = loadLe32(sector + kFatSectors32);
  if (sector[kSignature] != 0x55 || sector[kSignature + 1] != 0xAA || sectorBytes < 512 ||
      perCluster == 0 || fats == 0)
    return false;
  // FAT12/16 keep the root directory in sectors of its own ahead of the data: 512 slots of 32
  // bytes are 16384 bytes, so 32 sectors of 512. With 0 slots, as on FAT32, this is 0.
  const uint64_t rootSectors =
      roundUp(uint64_t{rootSlots} * kDirectoryEntryBytes, sectorBytes) / sectorBytes;
  const uint64_t overhead = loadLe16(sector + kReservedSectors) + fats * fatSectors + rootSectors;
  // Keeps the unsigned subtraction below from wrapping round and leaves at least one data sector.
  if (total <= overhead) return false;
  geometry.clusterBytes = sectorBytes * perCluster;
  geometry.clusters = (total - overhead) / perCluster;
  geometry.rootSlots = rootSlots;
  // The type follows from the cluster count alone.
  geometry.fatBits = geometry.clusters < 4085 ? 12 : geometry.clusters < 65525 ? 16 : 32;
  return true;
}

bool formatFat(const std::string& image, FatGeometry& geometry, std::string& error) {
  std::string banner;
  if (runTool({"mkfs.vfat", image}, {}, &banner) != 0) {
    error = "mkfs.vfat could not make the file system";
    return false;
  }
  if (!readFatGeometry(image, geometry)) {
    error = "mkfs.vfat wrote no FAT boot sector";
    return false;
  }
  return true;
}

bool fatHolds(const FatGeometry& geometry, const std::vector<FatFile>& files) {
  uint64_t clusters = 0, slots = 0;
  for (const FatFile& f : files) {
    clusters += roundUp(f.size, geometry.clusterBytes) / geometry.clusterBytes;
    // One short-name entry plus one slot for every 13 characters begun: a 20-character name takes
    // 1 + 2 = 3. An empty file costs slots but no cluster.
    slots += 1 + roundUp(f.name.size(), kLongNameCharacters) / kLongNameCharacters;
  }
  if (geometry.fatBits == 32) {
    // The root directory is a cluster chain; its first cluster is taken.
    const uint64_t rootClusters =
        roundUp(slots * kDirectoryEntryBytes, geometry.clusterBytes) / geometry.clusterBytes;
    return clusters + (rootClusters > 0 ? rootClusters : 1) <= geometry.clusters;
  }
  return slots <= geometry.rootSlots && clusters <= geometry.clusters;
}

uint64_t smallestFatSizeFor(const std::vector<FatFile>& files, uint64_t minimum,
                            const std::string& scratch) {
  uint64_t bytes = 0;
  for (const FatFile& f : files) bytes += f.size;
  uint64_t size = roundUp(minimum > bytes ? minimum : bytes, kMiB);
  for (int attempt = 0; attempt < 64; ++attempt) {
    FatGeometry geometry;
    bool made = false;
    {
      // The inner block closes this descriptor before mkfs.vfat opens the file by its path.
      UniqueFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      made = fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0;
    }
    std::string banner;
    made = made && runTool({"mkfs.vfat", scratch}, {}, &banner) == 0 &&
           readFatGeometry(scratch, geometry);
    ::unlink(scratch.c_str());
    if (made && fatHolds(geometry, files)) return size;
    // No volume was made or the files did not fit: grow by a 32nd, rounded up to whole MiB, so 40
    // MiB is followed by 42.
    size += roundUp(size / 32, kMiB);
  }
  return 0;
}

}  // namespace qv::media
