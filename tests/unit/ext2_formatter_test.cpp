#include "disk/ext2_formatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>

#include "disk/ext2_geometry.h"
#include "disk/format_partition.h"
#include "disk_image.h"
#include "ext2_image.h"
#include "test_support.h"

namespace qv {
namespace {

using test::ImageDirectory;
using test::le16At;
using test::le32At;
using test::runCommand;

constexpr uint64_t kBlock = 4096;

// The figures of one size, worked out by hand from the layout rules.
struct Layout {
  uint32_t blocks;
  uint32_t groups, inodeTableBlocks, inodesPerGroup, headerBlocks, copies;
  uint32_t journal, indirect, doubleIndirect, journalTotal, metadata;
  uint32_t freeBlocks, freeInodes, rootBlock, firstJournalBlock, lastGroupSize;
};

const Layout kLayouts[] = {
    {8192, 1, 64, 2048, 2, 1, 0, 0, 0, 0, 73, 8119, 2037, 68, 0, 8192},
    {16382, 1, 128, 4096, 2, 1, 0, 0, 0, 0, 137, 16245, 4085, 132, 0, 16382},
    {16383, 1, 128, 4096, 2, 1, 1024, 1, 0, 1025, 1162, 15221, 4085, 132, 138, 16383},
    {16384, 1, 128, 4096, 2, 1, 1024, 1, 0, 1025, 1162, 15222, 4085, 132, 138, 16384},
    {32767, 1, 256, 8192, 2, 1, 4096, 4, 1, 4101, 4366, 28401, 8181, 260, 270, 32767},
    {65536, 2, 256, 8192, 2, 2, 4096, 4, 1, 4101, 4626, 60910, 16373, 260, 270, 32768},
    {262143, 8, 256, 8192, 2, 5, 16384, 16, 1, 16401, 18480, 243663, 65525, 260, 282, 32767},
    // The data partition of an 8 GiB disk.
    {2088959, 64, 255, 8160, 2, 9, 16384, 16, 1, 16401, 32872, 2056087, 522229, 259, 281, 24575},
};

TEST(Ext2Geometry, FiguresOfEachSize) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.blocks);
    Ext2Geometry g = ext2Geometry(uint64_t{l.blocks} * kBlock + 4095, true);
    EXPECT_EQ(g.blockCount, l.blocks);
    EXPECT_EQ(g.groupCount, l.groups);
    EXPECT_EQ(g.inodeTableBlocks, l.inodeTableBlocks);
    EXPECT_EQ(g.inodesPerGroup, l.inodesPerGroup);
    EXPECT_EQ(g.inodeCount, l.inodesPerGroup * l.groups);
    EXPECT_EQ(g.headerBlocks, l.headerBlocks);
    EXPECT_EQ(g.superblockCopies, l.copies);
    EXPECT_EQ(g.journalBlocks, l.journal);
    EXPECT_EQ(g.journalIndirectBlocks, l.indirect);
    EXPECT_EQ(g.journalDoubleIndirectBlocks, l.doubleIndirect);
    EXPECT_EQ(g.journalTotalBlocks, l.journalTotal);
    EXPECT_EQ(g.metadataBlocks, l.metadata);
    EXPECT_EQ(g.rootDirectoryBlock(), l.rootBlock);
    EXPECT_EQ(g.groupSize(l.groups - 1), l.lastGroupSize);
  }
}

TEST(Ext2Geometry, SuperblockCopiesAndJournalChoice) {
  std::vector<uint32_t> copies;
  for (uint32_t group = 0; group < 400; ++group)
    if (Ext2Geometry::hasSuperblockCopy(group)) copies.push_back(group);
  EXPECT_EQ(copies, (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343}));
  EXPECT_EQ(ext2Geometry(16383 * kBlock, false).journalBlocks, 0u);
  EXPECT_EQ(ext2Geometry(32766 * kBlock, true).journalBlocks, 1024u);
  EXPECT_EQ(ext2Geometry(262142 * kBlock, true).journalBlocks, 4096u);
  EXPECT_EQ(ext2Geometry(15 * kBlock, true).groupCount, 0u);
}

// The layout rule as it stood before a last group too short for its
// metadata was left out, kept here to show that every size whose last group
// held its metadata keeps its layout exactly.
Ext2Geometry previousGeometry(uint32_t b) {
  Ext2Geometry g;
  g.blockCount = b;
  g.groupCount = (b + 32767) / 32768;
  g.inodeTableBlocks = ((b / 4 + g.groupCount - 1) / g.groupCount + 31) / 32;
  g.inodesPerGroup = 32 * g.inodeTableBlocks;
  g.inodeCount = g.inodesPerGroup * g.groupCount;
  g.headerBlocks = (g.groupCount + 127) / 128 + 1;
  g.journalBlocks = b <= 16382 ? 0 : b <= 32766 ? 1024 : b <= 262142 ? 4096 : 16384;
  g.journalIndirectBlocks = (g.journalBlocks + 1011) / 1024;
  g.journalDoubleIndirectBlocks = (g.journalIndirectBlocks + 1022) / 1024;
  g.journalTotalBlocks = g.journalBlocks + g.journalIndirectBlocks + g.journalDoubleIndirectBlocks;
  for (uint32_t group = 0; group < g.groupCount; ++group) g.superblockCopies += Ext2Geometry::hasSuperblockCopy(group);
  g.metadataBlocks = (g.inodeTableBlocks + 2) * g.groupCount + g.journalTotalBlocks +
                     g.headerBlocks * g.superblockCopies + 5;
  return g;
}

// Every group, the last one too, holds its own metadata.
bool fitsItsDevice(const Ext2Geometry& g) {
  for (uint32_t group = 0; group < g.groupCount; ++group)
    if (g.groupSize(group) < g.usedBlocksOf(group)) return false;
  return true;
}

std::string fields(const Ext2Geometry& g) {
  std::ostringstream out;
  out << "B=" << g.blockCount << " G=" << g.groupCount << " I=" << g.inodesPerGroup << " T=" << g.inodeTableBlocks
      << " inodes=" << g.inodeCount << " H=" << g.headerBlocks << " J=" << g.journalBlocks
      << " JI=" << g.journalIndirectBlocks << " JD=" << g.journalDoubleIndirectBlocks
      << " JT=" << g.journalTotalBlocks << " S=" << g.superblockCopies << " M=" << g.metadataBlocks;
  for (uint32_t group = 0; group < g.groupCount; ++group)
    out << " [" << g.groupSize(group) << "/" << g.usedBlocksOf(group) << "]";
  return out.str();
}

// Block counts of data partitions: the sizes on both sides of the point
// where the last group just holds its metadata, for every group count up to
// 600 (a 75 GiB partition), and 3000 sizes spread up to the largest drive.
std::vector<uint32_t> sweptSizes() {
  std::vector<uint32_t> sizes;
  for (uint32_t groups = 2; groups <= 600; ++groups) {
    const uint32_t full = 32768 * (groups - 1);
    const uint32_t used = previousGeometry(full + 1).usedBlocksOf(groups - 1);
    for (uint32_t rest : {1u, used - 1, used, used + 1, used + 50})
      for (uint32_t b : {full + rest, previousGeometry(full + rest).usedBlocksOf(groups - 1) + full})
        sizes.push_back(b);
  }
  uint64_t state = 0x2545F4914F6CDD1Dull;
  for (int i = 0; i < 3000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Spread over the orders of magnitude from 24575 blocks to 2^29.
    const double exponent = 14.6 + (29.0 - 14.6) * static_cast<double>(state >> 11) / 9007199254740992.0;
    sizes.push_back(static_cast<uint32_t>(std::exp2(exponent)));
  }
  return sizes;
}

TEST(Ext2Geometry, ALastGroupTooShortForItsMetadataIsLeftOut) {
  size_t failedBefore = 0, failedNow = 0;
  std::vector<uint32_t> sizes = sweptSizes();
  for (const Layout& l : kLayouts) sizes.push_back(l.blocks);
  for (uint32_t b : sizes) {
    SCOPED_TRACE(b);
    const Ext2Geometry before = previousGeometry(b);
    const Ext2Geometry now = ext2Geometry(uint64_t{b} * kBlock, true);
    failedNow += !fitsItsDevice(now);
    if (fitsItsDevice(before)) {
      EXPECT_EQ(fields(now), fields(before));
      continue;
    }
    ++failedBefore;
    // The file system ends where the last group would have begun, laid out
    // as a device of exactly that size.
    EXPECT_EQ(fields(now), fields(previousGeometry(32768 * (before.groupCount - 1))));
    EXPECT_TRUE(fitsItsDevice(now));
  }
  EXPECT_EQ(failedNow, 0u);
  // Each group count contributes its sizes below the point; a few of the
  // spread sizes fall there too.
  EXPECT_GT(failedBefore, 1200u);
  std::printf("%zu sizes: %zu did not fit before, %zu now\n", sizes.size(), failedBefore, failedNow);
}

// Formats the image as a device of that many bytes in a child process whose
// writes past the end of the file fail, as they do past the end of a device.
int formatWithinTheFile(const std::string& image, uint64_t bytes) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const int r = test::formatImage(image, bytes);
    std::fflush(nullptr);
    ::_exit(r == SteppedJob::kFinished ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sizes whose last group could not hold its metadata: 32769 (group 1 has one
// block), 65636 (group 2, no superblock copy, has 100 blocks for 173), a
// last group with a superblock copy (group 3) one block short, and bigger
// partitions whose last group is group 8 or group 25.
TEST(Ext2Formatter, SizesWhoseLastGroupWasTooShortFormat) {
  for (uint32_t b : {32769u, 65636u, 98304u + 196u, 262144u + 100u, 819200u + 130u}) {
    SCOPED_TRACE(b);
    ASSERT_FALSE(fitsItsDevice(previousGeometry(b)));
    ImageDirectory dir;
    const std::string image = dir.file("fs.img");
    test::createSparseFile(image, uint64_t{b} * kBlock);
    ASSERT_EQ(formatWithinTheFile(image, uint64_t{b} * kBlock), 0);
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t{b} * kBlock);
    const uint32_t kept = b / 32768 * 32768;
    std::string out;
    EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' 2>&1", &out), 0) << out;
    ASSERT_EQ(runCommand("dumpe2fs -h '" + image + "' 2>/dev/null | grep '^Block count:'", &out), 0);
    EXPECT_EQ(out, "Block count:              " + std::to_string(kept) + "\n");
  }
}

// Runs f with standard output and standard error going to strings.
void capture(const std::function<void()>& f, std::string& out, std::string& err) {
  ImageDirectory dir;
  std::fflush(nullptr);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  int o = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::close(o);
  ::close(e);
  f();
  std::fflush(nullptr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  std::vector<uint8_t> bytes = test::readFile(dir.file("out"));
  out.assign(bytes.begin(), bytes.end());
  bytes = test::readFile(dir.file("err"));
  err.assign(bytes.begin(), bytes.end());
}

std::string lines(const std::string& text, bool (*keep)(const std::string&)) {
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line))
    if (keep(line)) kept += line + "\n";
  return kept;
}

class Ext2FormatterImage : public ::testing::TestWithParam<Layout> {};

// Formats an image of the size, step by step, and checks what was written by
// reading the image and with e2fsprogs.
TEST_P(Ext2FormatterImage, LayoutAndChecks) {
  const Layout& l = GetParam();
  ImageDirectory dir;
  const std::string image = dir.file("fs.img");
  test::createSparseFile(image, uint64_t{l.blocks} * kBlock);
  {
    Ext2Formatter formatter(UniqueFd(::open(image.c_str(), O_RDWR)), uint64_t{l.blocks} * kBlock, "system", 0,
                            true);
    int r, last = 0;
    while ((r = formatter.step()) >= 0 && r <= 100) {
      ASSERT_GE(r, last);
      last = r;
    }
    ASSERT_EQ(r, SteppedJob::kFinished);
    EXPECT_LE(last, 100);
    EXPECT_EQ(formatter.blocksWritten(), l.metadata);
    const uint8_t* uuid = formatter.uuid();
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
  }

  const uint64_t sb = 1024;
  EXPECT_EQ(le32At(image, sb + 0x00), l.inodesPerGroup * l.groups);
  EXPECT_EQ(le32At(image, sb + 0x04), l.blocks);
  EXPECT_EQ(le32At(image, sb + 0x0C), l.freeBlocks);
  EXPECT_EQ(le32At(image, sb + 0x10), l.freeInodes);
  EXPECT_EQ(le32At(image, sb + 0x28), l.inodesPerGroup);
  EXPECT_EQ(le16At(image, sb + 0x38), 0xEF53);
  EXPECT_EQ(le32At(image, sb + 0x5C), l.journal ? 0x24u : 0x20u);  // no resize inode claimed
  EXPECT_EQ(le32At(image, sb + 0x60), 0x02u);
  EXPECT_EQ(le32At(image, sb + 0x64), 0x03u);
  EXPECT_EQ(le32At(image, sb + 0xE0), l.journal ? 8u : 0u);
  EXPECT_EQ(le32At(image, sb + 0xEC + 4) >> 20 & 0xF, 4u);  // hash seed: random-UUID bits
  if (l.groups > 1) {
    EXPECT_EQ(le16At(image, 32768 * kBlock + 0x38), 0xEF53);
    EXPECT_EQ(le16At(image, 32768 * kBlock + 0x5A), 1);  // s_block_group_nr of the copy
  }

  // The last group's descriptor and block bitmap.
  const uint32_t lastGroup = l.groups - 1;
  const uint64_t descriptor = kBlock + 32 * lastGroup;
  const uint32_t lastHeader = Ext2Geometry::hasSuperblockCopy(lastGroup) ? l.headerBlocks : 0;
  uint32_t lastUsed = lastHeader + 2 + l.inodeTableBlocks;
  if (lastGroup == 0) lastUsed += 5 + l.journalTotal;
  EXPECT_EQ(le32At(image, descriptor), lastGroup * 32768 + lastHeader);
  EXPECT_EQ(le16At(image, descriptor + 12), l.lastGroupSize - lastUsed);
  std::vector<uint8_t> bitmap = test::readAt(image, uint64_t{le32At(image, descriptor)} * kBlock, kBlock);
  for (uint32_t bit : {0u, lastUsed - 1, lastUsed, l.lastGroupSize - 1, l.lastGroupSize, 32767u}) {
    const bool expected = bit < lastUsed || bit >= l.lastGroupSize;
    if (bit >= 32768) continue;
    EXPECT_EQ((bitmap[bit / 8] >> (bit % 8)) & 1, expected ? 1 : 0) << "bit " << bit;
  }

  // Root directory, lost+found and the journal's first block.
  EXPECT_EQ(le32At(image, uint64_t{l.rootBlock} * kBlock), 2u);
  EXPECT_EQ(le32At(image, uint64_t{l.rootBlock} * kBlock + 24), 11u);
  EXPECT_EQ(le32At(image, uint64_t{l.rootBlock + 1} * kBlock), 11u);
  if (l.journal) {
    const uint64_t journalSuperblock = uint64_t{l.firstJournalBlock} * kBlock;
    EXPECT_EQ(test::hex(test::readAt(image, journalSuperblock, 4).data(), 4), "c03b3998");
  }

  std::string out;
  EXPECT_EQ(runCommand("e2fsck -fn '" + image + "' 2>&1", &out), 0) << out;
  // The journal counts as one file out of eleven that is not contiguous:
  // its indirect blocks lie in front of its data.
  const std::string summary = test::e2fsckSummary("system", 11, l.inodesPerGroup * l.groups,
                                                  l.metadata, l.blocks, l.journal ? "9.1" : "0.0");
  EXPECT_EQ(lines(out, [](const std::string& s) { return s.rfind("Pass ", 0) != 0 && s.rfind("e2fsck ", 0) != 0; }),
            summary + "\n");
  EXPECT_EQ(runCommand("e2fsck -fp '" + image + "' >/dev/null 2>&1"), 0);

  ASSERT_EQ(runCommand("dumpe2fs -h '" + image + "' 2>/dev/null", &out), 0);
  EXPECT_EQ(lines(out, [](const std::string& s) { return s.rfind("Filesystem features:", 0) == 0; }),
            std::string("Filesystem features:      ") + (l.journal ? "has_journal " : "") +
                "dir_index filetype sparse_super large_file\n");

  ASSERT_EQ(runCommand("debugfs -R 'blocks /lost+found' '" + image + "' 2>/dev/null", &out), 0);
  std::ostringstream lostFound;
  lostFound << l.rootBlock + 1 << ' ' << l.rootBlock + 2 << ' ' << l.rootBlock + 3 << ' ' << l.rootBlock + 4
            << " \n";
  EXPECT_EQ(out, lostFound.str());
  if (l.journal) {
    // Logical blocks through the direct, the indirect and (for big journals)
    // the double-indirect pointers.
    for (uint32_t logical : {0u, 11u, 12u, 1035u, 1036u, l.journal - 1}) {
      if (logical >= l.journal) continue;
      ASSERT_EQ(runCommand("debugfs -R 'bmap <8> " + std::to_string(logical) + "' '" + image + "' 2>/dev/null",
                           &out),
                0);
      EXPECT_EQ(out, std::to_string(l.firstJournalBlock + logical) + "\n") << "logical block " << logical;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Ext2FormatterImage, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return "blocks" + std::to_string(info.param.blocks);
                         });

TEST(Ext2Formatter, LabelIsCutToSixteenCharacters) {
  ImageDirectory dir;
  const std::string image = dir.file("fs.img");
  test::createSparseFile(image, 64 * kBlock);
  {
    Ext2Formatter formatter(UniqueFd(::open(image.c_str(), O_RDWR)), 64 * kBlock, "abcdefghijklmnopqrst", 0,
                            true);
    while (formatter.step() <= 100) {
    }
  }
  std::vector<uint8_t> name = test::readAt(image, 1024 + 0x78, 17);
  EXPECT_EQ(std::string(name.begin(), name.end()), std::string("abcdefghijklmnop") + '\0');
}

TEST(Ext2Formatter, WritesAtTheBaseOffset) {
  ImageDirectory dir;
  const std::string image = dir.file("disk.img");
  const uint64_t offset = 512;
  test::createSparseFile(image, offset + 8192 * kBlock);
  ASSERT_EQ(test::formatImage(image, 8192 * kBlock, true, offset), SteppedJob::kFinished);
  EXPECT_EQ(le16At(image, offset + 1024 + 0x38), 0xEF53);
  std::string out;
  EXPECT_EQ(runCommand("e2fsck -fn '" + image + "?offset=512' 2>&1", &out), 0) << out;
}

TEST(Ext2Formatter, RefusesDevicesOfFewerThanSixteenBlocks) {
  ImageDirectory dir;
  const std::string image = dir.file("tiny.img");
  test::createSparseFile(image, 16 * kBlock - 1);
  Ext2Formatter formatter(UniqueFd(::open(image.c_str(), O_RDWR)), 16 * kBlock - 1, "system", 0, true);
  EXPECT_EQ(formatter.step(), SteppedJob::kFailed);
  EXPECT_EQ(formatter.blocksWritten(), 0u);
  EXPECT_EQ(test::readFile(image), std::vector<uint8_t>(16 * kBlock - 1, 0));
}

// The percentage line of the 32 MiB boot partition: 73 blocks, each step
// redrawing the line with a carriage return, then the 100% line.
TEST(FormatPartition, PercentageLineOfTheBootPartition) {
  ImageDirectory dir;
  const std::string image = dir.file("boot.img");
  test::createSparseFile(image, 8192 * kBlock);
  std::string out, err;
  bool formatted = false;
  capture([&] { formatted = formatDevice(UniqueFd(::open(image.c_str(), O_RDWR)), 8192 * kBlock,
                                         "Formatting boot partition"); },
          out, err);
  EXPECT_TRUE(formatted);
  EXPECT_EQ(err, "");
  std::string expected;
  for (unsigned written = 1; written <= 73; ++written)
    expected += "\rFormatting boot partition " + std::to_string(written * 100 / 73) + "%";
  expected += "\rFormatting boot partition 100%\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.substr(0, 87),
            "\rFormatting boot partition 1%\rFormatting boot partition 2%\rFormatting boot partition 4%");
}

TEST(FormatPartition, WriteFailure) {
  ImageDirectory dir;
  const std::string image = dir.file("boot.img");
  test::createSparseFile(image, 8192 * kBlock);
  std::string out, err;
  bool formatted = true;
  capture(
      [&] { formatted = formatDevice(UniqueFd(::open(image.c_str(), O_RDONLY)), 8192 * kBlock, "Formatting disk"); },
      out, err);
  EXPECT_FALSE(formatted);
  EXPECT_EQ(out, "\n");
  EXPECT_EQ(err, "write: Bad file descriptor\nfailed formatting: Bad file descriptor\n");
}

TEST(FormatPartition, DeviceThatCannotBeOpenedFailsSilently) {
  std::string out, err;
  bool formatted = true;
  capture([&] { formatted = formatPartition("/nonexistent/disk2", "Formatting data partition"); }, out, err);
  EXPECT_FALSE(formatted);
  EXPECT_EQ(out + err, "");
}

}  // namespace
}  // namespace qv
