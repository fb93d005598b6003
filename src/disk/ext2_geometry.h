#pragma once
// Where everything of a new ext2 file system lies: a pure function of the
// device size. Block size 4096, 32768 blocks per group, one inode of 128
// bytes per 16 KiB, sparse superblock copies, an internal journal on
// request when there are more than 16382 blocks.
#include <cstdint>

namespace qv {

constexpr uint32_t kExt2BlockSize = 4096;
constexpr uint32_t kExt2BlocksPerGroup = 32768;
constexpr uint32_t kExt2InodeSize = 128;
constexpr uint32_t kExt2InodesPerBlock = kExt2BlockSize / kExt2InodeSize;
constexpr uint32_t kExt2DescriptorSize = 32;
constexpr uint32_t kExt2DescriptorsPerBlock = kExt2BlockSize / kExt2DescriptorSize;
constexpr uint32_t kExt2PointersPerBlock = kExt2BlockSize / 4;
constexpr uint32_t kExt2DirectPointers = 12;
// Root directory block and the four blocks of lost+found.
constexpr uint32_t kExt2DirectoryBlocks = 5;
// Smaller devices are refused.
constexpr uint32_t kExt2MinimumBlocks = 16;

struct Ext2Geometry {
  uint32_t blockCount = 0;       // B
  uint32_t groupCount = 0;       // G
  uint32_t inodesPerGroup = 0;   // I
  uint32_t inodeTableBlocks = 0; // T
  uint32_t inodeCount = 0;
  uint32_t headerBlocks = 0;     // H: superblock and descriptor blocks
  uint32_t journalBlocks = 0;    // J
  uint32_t journalIndirectBlocks = 0;        // JI
  uint32_t journalDoubleIndirectBlocks = 0;  // JD
  uint32_t journalTotalBlocks = 0;           // JT
  uint32_t superblockCopies = 0;             // S
  uint32_t metadataBlocks = 0;   // M: every block the formatter writes

  // Group g carries a superblock copy (0, 1 and the powers of 3, 5 and 7).
  static bool hasSuperblockCopy(uint32_t group);
  // H in groups with a copy, 0 in the others.
  uint32_t headerBlocksOf(uint32_t group) const;
  // 32768, or what is left for the last group.
  uint32_t groupSize(uint32_t group) const;
  // Blocks at the start of the group taken by metadata (in group 0 also the
  // directories and the journal).
  uint32_t usedBlocksOf(uint32_t group) const;
  // Group 0 block numbers.
  uint32_t rootDirectoryBlock() const { return headerBlocks + 2 + inodeTableBlocks; }
  uint32_t journalAreaBlock() const { return rootDirectoryBlock() + kExt2DirectoryBlocks; }
  uint32_t firstJournalBlock() const {
    return journalAreaBlock() + journalDoubleIndirectBlocks + journalIndirectBlocks;
  }
};

// The geometry for a device of that many bytes; with blockCount alone when
// the device is smaller than kExt2MinimumBlocks. A last group too short for
// its own metadata is left out: the file system then ends at the group
// before it (blockCount a multiple of kExt2BlocksPerGroup, less than the
// device holds).
Ext2Geometry ext2Geometry(uint64_t deviceBytes, bool journalWanted);

}  // namespace qv
