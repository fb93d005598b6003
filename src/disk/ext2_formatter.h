#pragma once
// Writes a new ext2 file system (dynamic revision 1, 4 KiB blocks) onto a
// device, with an internal ext3 journal when asked for and the device is big
// enough. Only metadata is written, one block per step, sequentially within
// each group: superblock copy and descriptors, bitmaps, inode table, and in
// group 0 the root directory, lost+found and the journal.
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "disk/ext2_geometry.h"
#include "disk/stepped_job.h"

namespace qv {

class Ext2Formatter : public SteppedJob {
 public:
  // Takes over fd. Reads the UUID and the hash seed from /dev/urandom.
  Ext2Formatter(UniqueFd fd, uint64_t deviceBytes, std::string label, uint64_t baseOffset,
                bool journalWanted);
  Ext2Formatter(const Ext2Formatter&) = delete;
  Ext2Formatter& operator=(const Ext2Formatter&) = delete;

  int step() override;

  const Ext2Geometry& geometry() const { return geometry_; }
  const uint8_t* uuid() const { return uuid_; }
  uint32_t createdAt() const { return createdAt_; }
  uint32_t blocksWritten() const { return blocksWritten_; }

 private:
  enum Phase { Header, Descriptors, BlockBitmap, InodeBitmap, InodeTable, Directories, Journal };

  void buildSuperblock(uint32_t group);
  void buildDescriptorBlock(uint32_t index);
  void buildBlockBitmap(uint32_t group);
  void buildInodeBitmap(uint32_t group);
  void buildFirstInodeBlock();
  void buildDirectoryBlock(uint32_t index);
  void buildJournalBlock(uint32_t index);
  void writeBlock(const uint8_t* data);
  // Writes the device's data to the disk; a failure fails the formatting.
  void flush();
  void writeScratch() { writeBlock(scratch_); }
  void clearScratch();

  UniqueFd fd_;
  uint64_t baseOffset_;
  Ext2Geometry geometry_;
  uint8_t uuid_[16] = {};
  uint8_t hashSeed_[16] = {};
  uint32_t createdAt_;
  std::string label_;
  Phase state_ = Header;
  uint32_t currentGroup_ = 0;
  uint32_t subStep_ = 0;
  uint32_t blocksWritten_ = 0;
  bool failed_ = false;
  // The block being written; zero blocks are written from a shared buffer.
  uint8_t scratch_[kExt2BlockSize];
};

}  // namespace qv
