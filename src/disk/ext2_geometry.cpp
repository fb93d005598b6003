#include "disk/ext2_geometry.h"

namespace qv {

namespace {

bool isPowerOf(uint32_t n, uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

uint32_t journalSize(uint32_t blocks, bool journalWanted) {
  if (!journalWanted || blocks <= 16382) return 0;
  if (blocks <= 32766) return 1024;
  if (blocks <= 262142) return 4096;
  return 16384;
}

}  // namespace

bool Ext2Geometry::hasSuperblockCopy(uint32_t group) {
  return group <= 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

uint32_t Ext2Geometry::headerBlocksOf(uint32_t group) const {
  return hasSuperblockCopy(group) ? headerBlocks : 0;
}

uint32_t Ext2Geometry::groupSize(uint32_t group) const {
  return group + 1 < groupCount ? kExt2BlocksPerGroup : blockCount - kExt2BlocksPerGroup * (groupCount - 1);
}

uint32_t Ext2Geometry::usedBlocksOf(uint32_t group) const {
  uint32_t used = headerBlocksOf(group) + 2 + inodeTableBlocks;
  if (group == 0) used += kExt2DirectoryBlocks + journalTotalBlocks;
  return used;
}

namespace {

// The layout of a file system of exactly that many blocks (at least
// kExt2MinimumBlocks).
Ext2Geometry layoutOf(uint32_t b, bool journalWanted) {
  Ext2Geometry g;
  g.blockCount = b;
  g.groupCount =
      static_cast<uint32_t>((uint64_t{b} + kExt2BlocksPerGroup - 1) / kExt2BlocksPerGroup);
  // One inode per 16 KiB, made up to whole inode-table blocks.
  const uint32_t inodesWanted = (b / 4 + g.groupCount - 1) / g.groupCount;
  g.inodeTableBlocks = (inodesWanted + kExt2InodesPerBlock - 1) / kExt2InodesPerBlock;
  g.inodesPerGroup = kExt2InodesPerBlock * g.inodeTableBlocks;
  g.inodeCount = g.inodesPerGroup * g.groupCount;
  g.headerBlocks = (g.groupCount + kExt2DescriptorsPerBlock - 1) / kExt2DescriptorsPerBlock + 1;
  g.journalBlocks = journalSize(b, journalWanted);
  // Indirect blocks beyond the direct pointers, and one double-indirect
  // block when more than one indirect block is needed.
  g.journalIndirectBlocks =
      (g.journalBlocks + kExt2PointersPerBlock - kExt2DirectPointers - 1) / kExt2PointersPerBlock;
  g.journalDoubleIndirectBlocks =
      (g.journalIndirectBlocks + kExt2PointersPerBlock - 2) / kExt2PointersPerBlock;
  g.journalTotalBlocks = g.journalBlocks + g.journalIndirectBlocks + g.journalDoubleIndirectBlocks;
  for (uint32_t group = 0; group < g.groupCount; ++group)
    if (Ext2Geometry::hasSuperblockCopy(group)) ++g.superblockCopies;
  g.metadataBlocks = (g.inodeTableBlocks + 2) * g.groupCount + g.journalTotalBlocks +
                     g.headerBlocks * g.superblockCopies + kExt2DirectoryBlocks;
  return g;
}

}  // namespace

Ext2Geometry ext2Geometry(uint64_t deviceBytes, bool journalWanted) {
  const auto blocks = static_cast<uint32_t>(deviceBytes / kExt2BlockSize);
  if (blocks < kExt2MinimumBlocks) {
    Ext2Geometry tooSmall;
    tooSmall.blockCount = blocks;
    return tooSmall;
  }
  Ext2Geometry g = layoutOf(blocks, journalWanted);
  // A last group shorter than its own metadata would have that metadata
  // written past the end of the device. The file system ends before it
  // instead; the blocks of the partition beyond stay unused. Group 0 always
  // holds its metadata, so only a later group can be dropped, and a last
  // group that holds its metadata is kept: those sizes keep their layout.
  const uint32_t last = g.groupCount - 1;
  if (last > 0 && g.groupSize(last) < g.usedBlocksOf(last))
    g = layoutOf(kExt2BlocksPerGroup * last, journalWanted);
  return g;
}

}  // namespace qv
