#pragma once
// A whole-drive FAT file system on an image file, made by mkfs.vfat (no
// root needed), and whether a set of files fits into it: the geometry is
// read from the boot sector the tool wrote, the files counted in clusters
// and root directory slots as the file system stores them.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::media {

struct FatGeometry {
  unsigned fatBits = 0;  // 12, 16 or 32
  uint32_t clusterBytes = 0;
  uint64_t clusters = 0;   // data clusters
  uint32_t rootSlots = 0;  // the fixed root directory of FAT12/16; 0 for FAT32
};

struct FatFile {
  std::string name;  // in the root directory
  uint64_t size = 0;
};

// Reads the geometry from the image's first sector; false when it is no
// FAT boot sector.
bool readFatGeometry(const std::string& image, FatGeometry& geometry);

// Formats the whole file with mkfs.vfat and reads its geometry. False with
// error set (mkfs.vfat says why on standard error).
bool formatFat(const std::string& image, FatGeometry& geometry, std::string& error);

// True when the files fit into the empty root directory of the volume.
// Every name is counted with its long-name slots.
bool fatHolds(const FatGeometry& geometry, const std::vector<FatFile>& files);

// The smallest size, in whole MiB from at least minimum bytes on, whose
// file system holds the files, found by formatting sparse scratch files at
// scratch; 0 when none was found.
uint64_t smallestFatSizeFor(const std::vector<FatFile>& files, uint64_t minimum,
                            const std::string& scratch);

}  // namespace qv::media
