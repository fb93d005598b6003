/*
 * Lays down the metadata of an ext2 file system as a state machine that writes at most one block
 * per step. For each group, step() seeks to the group's start and then passes through the phases
 * in the order the blocks have on disk, so one seek per group is enough. The build functions fill
 * the shared scratch block, which must be written before the next one is built. All positions and
 * counts come from the geometry fixed in the constructor, and a failed write, seek or flush sets a
 * flag that is never cleared.
 */
#include "disk/ext2_formatter.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/eintr.h"
#include "base/io.h"

namespace qv {

namespace {

// Superblock fields (byte offsets within the 1024-byte superblock).
constexpr size_t kSbInodesCount = 0x00;
// Fields that have no offset here stay zero, because the scratch block is cleared before a
// superblock is built. Values are stored little-endian.
constexpr size_t kSbBlocksCount = 0x04;
constexpr size_t kSbFreeBlocksCount = 0x0C;
constexpr size_t kSbFreeInodesCount = 0x10;
constexpr size_t kSbLogBlockSize = 0x18;
constexpr size_t kSbLogFragSize = 0x1C;
constexpr size_t kSbBlocksPerGroup = 0x20;
constexpr size_t kSbFragsPerGroup = 0x24;
constexpr size_t kSbInodesPerGroup = 0x28;
constexpr size_t kSbWtime = 0x30;
constexpr size_t kSbMaxMntCount = 0x36;
constexpr size_t kSbMagic = 0x38;
constexpr size_t kSbState = 0x3A;
constexpr size_t kSbErrors = 0x3C;
constexpr size_t kSbLastcheck = 0x40;
constexpr size_t kSbRevLevel = 0x4C;
constexpr size_t kSbFirstIno = 0x54;
constexpr size_t kSbInodeSize = 0x58;
constexpr size_t kSbBlockGroupNr = 0x5A;
constexpr size_t kSbFeatureCompat = 0x5C;
constexpr size_t kSbFeatureIncompat = 0x60;
constexpr size_t kSbFeatureRoCompat = 0x64;
constexpr size_t kSbUuid = 0x68;
constexpr size_t kSbVolumeName = 0x78;
constexpr size_t kSbJournalInum = 0xE0;
constexpr size_t kSbHashSeed = 0xEC;
constexpr size_t kSbDefHashVersion = 0xFC;
constexpr size_t kSbPrimaryOffset = 1024;  // in block 0 of group 0

constexpr uint32_t kLogBlockSize = 2;  // 1024 << 2
constexpr uint16_t kMagic = 0xEF53;
constexpr uint16_t kStateClean = 1;
constexpr uint16_t kErrorsContinue = 1;
constexpr uint32_t kDynamicRevision = 1;
// Inodes below this number are reserved; 11 itself is the first ordinary one and goes to
// lost+found.
constexpr uint32_t kFirstIno = 11;
constexpr uint8_t kHashTea = 2;

// The resize-inode feature (0x10) is not claimed: inode 7 holds no reserved
// descriptor blocks, and a claim would make e2fsck find it invalid.
constexpr uint32_t kCompatHasJournal = 0x04;
// Directory indexing only becomes possible with this flag; the directories written here are plain
// linear ones.
constexpr uint32_t kCompatDirIndex = 0x20;
// Says that directory entries carry a file type byte, which putDirectoryEntry fills in.
constexpr uint32_t kIncompatFiletype = 0x02;
// Must agree with hasSuperblockCopy: readers use this flag to work out which groups start with a
// superblock copy.
constexpr uint32_t kRoCompatSparseSuper = 0x01;
constexpr uint32_t kRoCompatLargeFile = 0x02;

// Group descriptor fields.
constexpr size_t kBgBlockBitmap = 0;
constexpr size_t kBgInodeBitmap = 4;
constexpr size_t kBgInodeTable = 8;
constexpr size_t kBgFreeBlocksCount = 12;
constexpr size_t kBgFreeInodesCount = 14;
constexpr size_t kBgUsedDirsCount = 16;

// Inode fields.
constexpr size_t kInodeMode = 0;
constexpr size_t kInodeSize = 4;
constexpr size_t kInodeAtime = 8;
constexpr size_t kInodeCtime = 12;
constexpr size_t kInodeMtime = 16;
constexpr size_t kInodeLinksCount = 26;
constexpr size_t kInodeBlocks = 28;
constexpr size_t kInodeBlock = 40;  // 15 block pointers

constexpr uint32_t kBadBlocksInode = 1;
constexpr uint32_t kRootInode = 2;
constexpr uint32_t kResizeInode = 7;
constexpr uint32_t kJournalInode = 8;
constexpr uint32_t kLostFoundInode = 11;
// Counts inodes 1 to 11, so lost+found is included although it is not a reserved inode in the
// format's sense.
constexpr uint32_t kReservedInodes = 11;
constexpr uint16_t kModeRootDirectory = 0x41ED;     // directory, 0755
constexpr uint16_t kModeLostFound = 0x41C0;         // directory, 0700
constexpr uint16_t kModeSpecialFile = 0x8180;       // regular file, 0600
// An inode counts its blocks in 512-byte sectors, so one 4096-byte block counts as 8.
constexpr uint32_t kSectorsPerBlock = kExt2BlockSize / 512;
constexpr uint32_t kLostFoundBlocks = kExt2DirectoryBlocks - 1;
// Pointers 0 to 11 are direct; slot 12 leads to the indirect block and slot 13 to the
// double-indirect one.
constexpr uint32_t kIndirectPointer = 12;
constexpr uint32_t kDoubleIndirectPointer = 13;

// Directory entries.
constexpr uint8_t kFileTypeDirectory = 2;

// Journal superblock (big-endian).
constexpr uint32_t kJournalMagic = 0xC03B3998;
constexpr uint32_t kJournalSuperblockV2 = 4;
constexpr size_t kJsbMagic = 0x00;
constexpr size_t kJsbBlockType = 0x04;
constexpr size_t kJsbBlockSize = 0x0C;
constexpr size_t kJsbMaxLen = 0x10;
constexpr size_t kJsbFirst = 0x14;
constexpr size_t kJsbSequence = 0x18;
constexpr size_t kJsbUuid = 0x30;
constexpr size_t kJsbNrUsers = 0x40;

// Written directly, so that zeroing inode tables and the journal needs no clearing of the scratch
// block.
const uint8_t kZeroBlock[kExt2BlockSize] = {};

// 16 random bytes with the version and variant bits of a random UUID. When
// /dev/urandom cannot be opened the bytes stay as they are.
void randomUuid(uint8_t (&bytes)[16]) {
  UniqueFd random(retryOnEintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); }));
  if (!random) {
    reportSystemError("urandom");
    return;
  }
  ssize_t ignored = retryOnEintr([&] { return ::read(random.get(), bytes, sizeof bytes); });
  static_cast<void>(ignored);  // a short read keeps what it got
  random.reset();
  // The high half of byte 6 becomes 4, the version for random UUIDs: 0xA7 turns into 0x47. The top
  // two bits of byte 8 become binary 10. The hash seed passes through here as well and gets the
  // same fixed bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
}

uint32_t timeOfDay() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec);
}

// Sets the bits first to end - 1 of a bitmap.
void setBits(uint8_t* bitmap, uint32_t first, uint32_t end) {
  // The lowest bit of a byte comes first: bit 10 is mask 0x04 in byte 1. An empty range changes
  // nothing.
  for (uint32_t bit = first; bit < end; ++bit)
    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
}

// Writes one entry and returns where the next begins. recordLength must be a multiple of 4 and at
// least 8 plus the name's length, and the last entry of a block has to reach the block's end. The
// name is stored without a terminator.
uint8_t* putDirectoryEntry(uint8_t* at, uint32_t inode, uint16_t recordLength, const char* name) {
  const size_t nameLength = std::strlen(name);
  storeLe32(at, inode);
  storeLe16(at + 4, recordLength);
  at[6] = static_cast<uint8_t>(nameLength);
  at[7] = kFileTypeDirectory;
  std::memcpy(at + 8, name, nameLength);
  return at + recordLength;
}

}  // namespace

// Writes nothing to the device; that begins with the first step. The time and both random values
// are taken once here, so that every superblock copy carries the same ones.
Ext2Formatter::Ext2Formatter(UniqueFd fd, uint64_t deviceBytes, std::string label, uint64_t baseOffset,
                             bool journalWanted)
    : fd_(std::move(fd)),
      baseOffset_(baseOffset),
      geometry_(ext2Geometry(deviceBytes, journalWanted)),
      createdAt_(timeOfDay()),
      label_(std::move(label)) {
  randomUuid(uuid_);
  randomUuid(hashSeed_);
}

void Ext2Formatter::clearScratch() { std::memset(scratch_, 0, sizeof scratch_); }

void Ext2Formatter::writeBlock(const uint8_t* data) {
  ssize_t put = retryOnEintr([&] { return ::write(fd_.get(), data, kExt2BlockSize); });
  if (put != static_cast<ssize_t>(kExt2BlockSize)) {
    // A short write leaves errno unset, so a cause is supplied; after a negative result errno
    // already holds it.
    if (put >= 0) errno = ENOSPC;  // short: the end of the device
    const int cause = errno;
    reportSystemError("write");
    // Reporting may itself change errno, hence the saved copy.
    errno = cause;  // for the caller's report
    failed_ = true;
    return;
  }
  // Keeps the dirty data small on the installation image's small memory.
  if (++blocksWritten_ % 16 == 0) flush();
}

// A block that cannot reach the disk is lost as surely as one whose write
// failed: the device's error shows only here.
void Ext2Formatter::flush() {
  if (::fdatasync(fd_.get()) == 0) return;
  const int cause = errno;
  reportSystemError("fdatasync");
  errno = cause;
  failed_ = true;
}

// Fills the scratch block with the superblock for one group. The copies differ only in their group
// number and, for group 0, in where they start within the block.
void Ext2Formatter::buildSuperblock(uint32_t group) {
  const Ext2Geometry& g = geometry_;
  clearScratch();
  // The primary superblock lies 1024 bytes into block 0, and the bytes before it are written as
  // zeros. Copies in later groups start at the first byte of their block.
  uint8_t* sb = scratch_ + (group == 0 ? kSbPrimaryOffset : 0);
  storeLe32(sb + kSbInodesCount, g.inodeCount);
  storeLe32(sb + kSbBlocksCount, g.blockCount);
  // Has to equal the sum of the free counts in the group descriptors. For 1 GiB with a journal:
  // 262144 blocks less 18480 of metadata leaves 243664.
  storeLe32(sb + kSbFreeBlocksCount, g.blockCount - g.metadataBlocks);
  storeLe32(sb + kSbFreeInodesCount, g.inodeCount - kReservedInodes);
  storeLe32(sb + kSbLogBlockSize, kLogBlockSize);
  storeLe32(sb + kSbLogFragSize, kLogBlockSize);
  storeLe32(sb + kSbBlocksPerGroup, kExt2BlocksPerGroup);
  storeLe32(sb + kSbFragsPerGroup, kExt2BlocksPerGroup);
  storeLe32(sb + kSbInodesPerGroup, g.inodesPerGroup);
  storeLe32(sb + kSbWtime, createdAt_);
  // Read as a signed number this is -1, which turns off checks forced by the mount count.
  storeLe16(sb + kSbMaxMntCount, 0xFFFF);
  storeLe16(sb + kSbMagic, kMagic);
  storeLe16(sb + kSbState, kStateClean);
  storeLe16(sb + kSbErrors, kErrorsContinue);
  storeLe32(sb + kSbLastcheck, createdAt_);
  storeLe32(sb + kSbRevLevel, kDynamicRevision);
  storeLe32(sb + kSbFirstIno, kFirstIno);
  storeLe16(sb + kSbInodeSize, kExt2InodeSize);
  storeLe16(sb + kSbBlockGroupNr, static_cast<uint16_t>(group));
  // The journal flag and the journal inode number below must be set together or not at all.
  storeLe32(sb + kSbFeatureCompat, kCompatDirIndex | (g.journalBlocks ? kCompatHasJournal : 0));
  storeLe32(sb + kSbFeatureIncompat, kIncompatFiletype);
  storeLe32(sb + kSbFeatureRoCompat, kRoCompatSparseSuper | kRoCompatLargeFile);
  std::memcpy(sb + kSbUuid, uuid_, sizeof uuid_);
  // The field holds 16 bytes: a longer label is cut, a shorter one is padded by the cleared block.
  std::memcpy(sb + kSbVolumeName, label_.data(), std::min<size_t>(label_.size(), 16));
  storeLe32(sb + kSbJournalInum, g.journalBlocks ? kJournalInode : 0);
  std::memcpy(sb + kSbHashSeed, hashSeed_, sizeof hashSeed_);
  sb[kSbDefHashVersion] = kHashTea;
}

// Each block describes 128 groups, so group 130 is in block 1 at byte 64. Slots past the last
// group stay zero.
void Ext2Formatter::buildDescriptorBlock(uint32_t index) {
  const Ext2Geometry& g = geometry_;
  clearScratch();
  const uint32_t first = index * kExt2DescriptorsPerBlock;
  const uint32_t end = std::min(first + kExt2DescriptorsPerBlock, g.groupCount);
  for (uint32_t group = first; group < end; ++group) {
    uint8_t* d = scratch_ + (group - first) * kExt2DescriptorSize;
    // Both bitmaps and the inode table follow the header directly, in the order step() writes
    // them. With 2 header blocks, group 3 has its block bitmap at 98304 + 2 = 98306, the inode
    // bitmap at 98307 and the table from 98308; group 2 has no header and starts with its bitmap
    // at 65536.
    const uint32_t blockBitmap = group * kExt2BlocksPerGroup + g.headerBlocksOf(group);
    storeLe32(d + kBgBlockBitmap, blockBitmap);
    storeLe32(d + kBgInodeBitmap, blockBitmap + 1);
    storeLe32(d + kBgInodeTable, blockBitmap + 2);
    storeLe16(d + kBgFreeBlocksCount, static_cast<uint16_t>(g.groupSize(group) - g.usedBlocksOf(group)));
    storeLe16(d + kBgFreeInodesCount,
              static_cast<uint16_t>(g.inodesPerGroup - (group == 0 ? kReservedInodes : 0)));
    // The root directory and lost+found are the only directories.
    storeLe16(d + kBgUsedDirsCount, group == 0 ? 2 : 0);
  }
}

// Metadata fills a group from its start without gaps, so a single range marks it. With 40000
// blocks in all, group 1 has 7232, and bits 7232 to 32767 are set as well.
void Ext2Formatter::buildBlockBitmap(uint32_t group) {
  clearScratch();
  setBits(scratch_, 0, geometry_.usedBlocksOf(group));
  // Blocks past the end of a short last group do not exist.
  setBits(scratch_, geometry_.groupSize(group), kExt2BlocksPerGroup);
}

void Ext2Formatter::buildInodeBitmap(uint32_t group) {
  clearScratch();
  // Bit 0 stands for inode 1, so these are inodes 1 to 11.
  if (group == 0) setBits(scratch_, 0, kReservedInodes);
  // Bits past the group's inodes do not stand for any inode.
  const uint32_t bytesInUse = geometry_.inodesPerGroup / 8;
  // The inodes of a group fill whole table blocks of 32, so the division by 8 is exact: 8192
  // inodes use 1024 bytes, and the other 3072 become 0xFF.
  std::memset(scratch_ + bytesInUse, 0xFF, kExt2BlockSize - bytesInUse);
}

// Builds inodes 1 to 32, the first block of group 0's table; the ones in use all fit in it.
void Ext2Formatter::buildFirstInodeBlock() {
  const Ext2Geometry& g = geometry_;
  clearScratch();
  // Returns the inode's block pointers, so that the caller can fill them in. Inode numbers start
  // at 1, which puts inode 8 at byte 896.
  auto inode = [&](uint32_t number, uint16_t mode, uint16_t links, uint32_t size, uint32_t blocks) {
    uint8_t* p = scratch_ + (number - 1) * kExt2InodeSize;
    storeLe16(p + kInodeMode, mode);
    storeLe32(p + kInodeSize, size);
    storeLe32(p + kInodeAtime, createdAt_);
    storeLe32(p + kInodeCtime, createdAt_);
    storeLe32(p + kInodeMtime, createdAt_);
    storeLe16(p + kInodeLinksCount, links);
    storeLe32(p + kInodeBlocks, blocks * kSectorsPerBlock);
    return p + kInodeBlock;
  };
  const uint32_t root = g.rootDirectoryBlock();
  inode(kBadBlocksInode, 0, 0, 0, 0);
  // Three links: the root's own "." and ".." and the ".." of lost+found.
  storeLe32(inode(kRootInode, kModeRootDirectory, 3, kExt2BlockSize, 1), root);
  inode(kResizeInode, kModeSpecialFile, 1, 0, 0);
  if (g.journalBlocks) {
    // The size covers the journal's own blocks only, while the block count also includes its
    // indirect blocks.
    uint8_t* pointers = inode(kJournalInode, kModeSpecialFile, 1, g.journalBlocks * kExt2BlockSize,
                              g.journalTotalBlocks);
    const uint32_t first = g.firstJournalBlock();
    for (uint32_t i = 0; i < kExt2DirectPointers && i < g.journalBlocks; ++i)
      storeLe32(pointers + 4 * i, first + i);
    const uint32_t area = g.journalAreaBlock();
    // The double-indirect block, when there is one, comes first in the area and moves the indirect
    // block along by one. For 1 GiB the area starts at 265: double-indirect at 265, indirect at
    // 266, further indirect blocks at 267 to 281, journal from 282.
    storeLe32(pointers + 4 * kIndirectPointer, area + g.journalDoubleIndirectBlocks);
    if (g.journalDoubleIndirectBlocks) storeLe32(pointers + 4 * kDoubleIndirectPointer, area);
  }
  // Two links: its entry in the root directory and its own ".".
  uint8_t* lostFound = inode(kLostFoundInode, kModeLostFound, 2, kLostFoundBlocks * kExt2BlockSize, kLostFoundBlocks);
  for (uint32_t i = 0; i < kLostFoundBlocks; ++i) storeLe32(lostFound + 4 * i, root + 1 + i);
}

// Block 0 is the root directory, and 1 to 4 belong to lost+found. The order must match the block
// pointers set in buildFirstInodeBlock.
void Ext2Formatter::buildDirectoryBlock(uint32_t index) {
  clearScratch();
  uint8_t* at = scratch_;
  if (index == 0) {
    at = putDirectoryEntry(at, kRootInode, 12, ".");
    at = putDirectoryEntry(at, kRootInode, 12, "..");
    putDirectoryEntry(at, kLostFoundInode, kExt2BlockSize - 24, "lost+found");
  } else if (index == 1) {
    at = putDirectoryEntry(at, kLostFoundInode, 12, ".");
    putDirectoryEntry(at, kRootInode, kExt2BlockSize - 12, "..");
  } else {
    // The inode number stays 0, which marks the entry as unused; the record length must still span
    // the block for the directory to be readable.
    storeLe16(at + 4, kExt2BlockSize);  // one empty entry over the whole block
  }
}

// Journal area block index, in layout order: the double-indirect block (when
// there is one), the indirect blocks, the journal superblock, zero blocks.
void Ext2Formatter::buildJournalBlock(uint32_t index) {
  const Ext2Geometry& g = geometry_;
  clearScratch();
  const uint32_t area = g.journalAreaBlock();
  const uint32_t first = g.firstJournalBlock();
  if (index < g.journalDoubleIndirectBlocks) {
    // The indirect blocks after the single one.
    for (uint32_t a = 1; a < g.journalIndirectBlocks; ++a) storeLe32(scratch_ + 4 * (a - 1), area + 1 + a);
    return;
  }
  index -= g.journalDoubleIndirectBlocks;
  if (index < g.journalIndirectBlocks) {
    // The direct pointers cover the first 12 journal blocks, so indirect block 0 lists 12 to 1035
    // and block 1 lists 1036 to 2059. The last one may be partly filled, with its remaining
    // pointers zero.
    const uint32_t from = kExt2DirectPointers + kExt2PointersPerBlock * index;
    const uint32_t to = std::min(from + kExt2PointersPerBlock, g.journalBlocks);
    for (uint32_t j = from; j < to; ++j) storeLe32(scratch_ + 4 * (j - from), first + j);
    return;
  }
  // From here on it is the journal's first block. Its fields are big-endian, unlike the rest of
  // the file system.
  storeBe32(scratch_ + kJsbMagic, kJournalMagic);
  storeBe32(scratch_ + kJsbBlockType, kJournalSuperblockV2);
  storeBe32(scratch_ + kJsbBlockSize, kExt2BlockSize);
  storeBe32(scratch_ + kJsbMaxLen, g.journalBlocks);
  // The log begins after this superblock. The field for the start of live log data stays zero,
  // which means an empty journal with nothing to replay.
  storeBe32(scratch_ + kJsbFirst, 1);
  storeBe32(scratch_ + kJsbSequence, 1);
  std::memcpy(scratch_ + kJsbUuid, uuid_, sizeof uuid_);
  storeBe32(scratch_ + kJsbNrUsers, 1);
}

// Does one phase step and returns the percentage, kFinished or kFailed. It must not be called
// again after kFinished, since the group number then lies past the last group.
int Ext2Formatter::step() {
  const Ext2Geometry& g = geometry_;
  // For such a device only blockCount is set in the geometry; going on would divide by a metadata
  // count of zero.
  if (g.blockCount < kExt2MinimumBlocks) {
    errno = ENOSPC;  // for the caller's report: the device is too small
    return kFailed;
  }
  const uint32_t group = currentGroup_;
  const bool copy = Ext2Geometry::hasSuperblockCopy(group);
  switch (state_) {
    case Header: {
      // Widened to 64 bits before multiplying: group 32 already starts at 4 GiB, which does not
      // fit in 32 bits. The seek skips the unused blocks at the end of the group before.
      const off_t at = static_cast<off_t>(uint64_t{group} * kExt2BlocksPerGroup * kExt2BlockSize + baseOffset_);
      if (::lseek(fd_.get(), at, SEEK_SET) != at) {
        reportSystemError("lseek");
        failed_ = true;
      }
      if (copy) {
        buildSuperblock(group);
        writeScratch();
      }
      state_ = Descriptors;
      subStep_ = 0;
      break;
    }
    case Descriptors:
      if (copy) {
        buildDescriptorBlock(subStep_);
        writeScratch();
        ++subStep_;
      }
      // The header count includes the superblock, hence one less. A group without a copy passes
      // through here without writing, and its block bitmap lands at the group's start.
      if (!copy || subStep_ == g.headerBlocks - 1) state_ = BlockBitmap;
      break;
    case BlockBitmap:
      buildBlockBitmap(group);
      writeScratch();
      state_ = InodeBitmap;
      break;
    case InodeBitmap:
      buildInodeBitmap(group);
      writeScratch();
      state_ = InodeTable;
      subStep_ = 0;
      break;
    case InodeTable:
      if (group == 0 && subStep_ == 0) {
        buildFirstInodeBlock();
        writeScratch();
      } else {
        // Clears whatever the device held before, so that no old data can be taken for inodes.
        writeBlock(kZeroBlock);
      }
      if (++subStep_ == g.inodeTableBlocks) {
        state_ = Directories;
        subStep_ = 0;
      }
      break;
    case Directories:
      if (group == 0) {
        buildDirectoryBlock(subStep_);
        writeScratch();
        ++subStep_;
      }
      // Other groups have no directories and go straight on.
      if (group != 0 || subStep_ == kExt2DirectoryBlocks) {
        state_ = Journal;
        subStep_ = 0;
      }
      break;
    case Journal:
      if (group == 0 && subStep_ < g.journalTotalBlocks) {
        // The journal superblock and the indirect blocks are built; the
        // rest of the journal is zero.
        if (subStep_ <= g.journalDoubleIndirectBlocks + g.journalIndirectBlocks) {
          buildJournalBlock(subStep_);
          writeScratch();
        } else {
          writeBlock(kZeroBlock);
        }
        ++subStep_;
      }
      // Without a journal the total is 0, so group 0 also leaves at once.
      if (group != 0 || subStep_ >= g.journalTotalBlocks) {
        state_ = Header;
        if (++currentGroup_ == g.groupCount) {
          // The last blocks reach the disk too; a failed write in this very
          // step must not end as finished.
          if (!failed_ && blocksWritten_ % 16 != 0) flush();
          return failed_ ? kFailed : kFinished;
        }
      }
      break;
  }
  if (failed_) return kFailed;
  // Counts blocks rather than steps, so steps that write nothing leave it unchanged: 4620 of 18480
  // blocks give 25.
  return static_cast<int>(blocksWritten_ * 100 / g.metadataBlocks);
}

}  // namespace qv
